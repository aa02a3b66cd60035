#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <deque>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/fatal_signals.hpp"
#include "main/log_writer.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"

namespace korvel::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using support::LogField;
using support::LogLevel;

sys_time<nanoseconds> at(int y, unsigned m, unsigned d, int hh, int mm, int ss, long ns = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + nanoseconds(ns);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "korvel-log-XXXXXX").native();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().native());
  return names;
}

void touch(const fs::path& path) { std::ofstream(path) << "x\n"; }

TEST(LogLineTest, ExactBytesWithEscaping) {
  const LogField fields[] = {
      {"text",
       "q\"b\\n\nt\tc\x01"
       "d\x7f"},
      {"signed", -5},
      {"unsigned", std::uint64_t{18446744073709551615u}},
      {"flag", true},
      {"ratio", 1.5},
      {"bad",
       "a\xff"
       "b\xc3"},
      {"chinese", "打开服务数据库失败"},
  };
  const auto line = format_log_line(time_point_cast<system_clock::duration>(at(2026, 12, 14, 9, 5, 7, 123456789)),
                                    LogLevel::warn, "korvel_sync_server::api", "request \"failed\"", fields);
  EXPECT_EQ(line,
            "{\"timestamp\":\"2026-12-14T09:05:07.123456Z\",\"level\":\"WARN\",\"fields\":{"
            "\"message\":\"request \\\"failed\\\"\",\"text\":\"q\\\"b\\\\n\\nt\\tc\\u0001d\x7f\",\"signed\":-5,"
            "\"unsigned\":18446744073709551615,\"flag\":true,\"ratio\":1.5,\"bad\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\","
            "\"chinese\":\"打开服务数据库失败\"},\"target\":\"korvel_sync_server::api\"}\n");

  const auto plain = format_log_line(time_point_cast<system_clock::duration>(at(1999, 1, 2, 0, 0, 0)), LogLevel::info,
                                     "korvel_sync_server", "service started", {});
  EXPECT_EQ(plain,
            "{\"timestamp\":\"1999-01-02T00:00:00.000000Z\",\"level\":\"INFO\",\"fields\":{\"message\":"
            "\"service started\"},\"target\":\"korvel_sync_server\"}\n");
}

TEST(LogLineTest, TimestampFollowsEveryInstantInTurn) {
  // Lines of one second share the calendar work; each must still show its own instant.
  struct Case {
    std::chrono::system_clock::time_point at;
    const char* stamp;
  } cases[] = {
      {time_point_cast<system_clock::duration>(at(2026, 12, 31, 23, 59, 59, 999999000)), "2026-12-31T23:59:59.999999Z"},
      {time_point_cast<system_clock::duration>(at(2026, 12, 31, 23, 59, 59, 1000)), "2026-12-31T23:59:59.000001Z"},
      {time_point_cast<system_clock::duration>(at(2027, 1, 1, 0, 0, 0)), "2027-01-01T00:00:00.000000Z"},
      {time_point_cast<system_clock::duration>(at(2026, 12, 31, 23, 59, 59, 5000)), "2026-12-31T23:59:59.000005Z"},
      {time_point_cast<system_clock::duration>(at(2024, 2, 29, 12, 30, 5, 42000)), "2024-02-29T12:30:05.000042Z"},
  };
  for (const auto& c : cases) {
    const auto line = format_log_line(c.at, LogLevel::info, "t", "m", {});
    EXPECT_EQ(line, std::string("{\"timestamp\":\"") + c.stamp +
                        "\",\"level\":\"INFO\",\"fields\":{\"message\":\"m\"},\"target\":\"t\"}\n");
  }
}

TEST(LogFilterTest, DirectivesAndPrefixes) {
  for (const char* invalid : {"", " , ", "loud", "sql=", "=info", "a=b=c", "bad target=info", "info,sql=chatty"}) {
    EXPECT_FALSE(LogFilter::parse(invalid).has_value()) << invalid;
  }

  struct Case {
    const char* filter;  // nullptr: the default
    LogLevel level;
    const char* target;
    bool kept;
  };
  const Case cases[] = {
      {nullptr, LogLevel::info, "korvel_sync_server", true},
      {nullptr, LogLevel::info, "korvel_sync_server::api", true},
      {nullptr, LogLevel::debug, "korvel_sync_server::backup", false},
      {nullptr, LogLevel::warn, "net", true},
      {nullptr, LogLevel::info, "net", false},
      {nullptr, LogLevel::error, "sql", true},
      {nullptr, LogLevel::info, "sql", false},
      {nullptr, LogLevel::error, "elsewhere", false},
      {"korvel_sync_server=info,net=warn,sql=debug", LogLevel::debug, "sql", true},
      {"korvel_sync_server=info,net=warn,sql=debug", LogLevel::trace, "sql", false},
      {"warn", LogLevel::warn, "anything", true},
      {"warn", LogLevel::info, "korvel_sync_server", false},
      {"TRACE,net=off", LogLevel::error, "net", false},
      {"TRACE,net=off", LogLevel::trace, "sql", true},
      {"korvel_sync_server=error, korvel_sync_server::api=debug", LogLevel::debug, "korvel_sync_server::api", true},
      {"korvel_sync_server=error, korvel_sync_server::api=debug", LogLevel::info, "korvel_sync_server::setup", false},
      {"sql=debug,sql=error", LogLevel::warn, "sql", false},
  };
  for (const auto& c : cases) {
    const LogFilter filter = c.filter ? *LogFilter::parse(c.filter) : LogFilter::default_filter();
    EXPECT_EQ(filter.enabled(c.level, c.target), c.kept)
        << (c.filter ? c.filter : "default") << " / " << c.target << " / " << static_cast<int>(c.level);
  }

  ::setenv(log_filter_variable, "sql=debug", 1);
  EXPECT_TRUE(LogFilter::from_environment().enabled(LogLevel::debug, "sql"));
  ::setenv(log_filter_variable, "sql=debug,oops", 1);
  EXPECT_FALSE(LogFilter::from_environment().enabled(LogLevel::debug, "sql"));
  EXPECT_TRUE(LogFilter::from_environment().enabled(LogLevel::info, "korvel_sync_server"));
  ::unsetenv(log_filter_variable);
}

TEST(DailyLogFileTest, SwitchesAtUtcMidnightAndPrunesFirst) {
  TempDir dir;
  // Thirteen older files, created oldest first, plus the day's file make fourteen.
  for (unsigned d = 1; d <= 13; ++d) touch(dir.path() / log_file_name(at(2026, 11, d, 0, 0, 0)));

  auto now = time_point_cast<system_clock::duration>(at(2026, 12, 14, 23, 59, 59, 900'000'000));
  DailyLogFile file(dir.path(), [&now] { return now; });
  file.write("first\n");
  EXPECT_EQ(names_in(dir.path()).size(), 14u);

  now = time_point_cast<system_clock::duration>(at(2026, 12, 15, 0, 0, 0, 100'000'000));
  file.write("second\n");
  file.write("third\n");

  EXPECT_EQ(read_file(dir.path() / "service.2026-12-14.jsonl"), "first\n");
  EXPECT_EQ(read_file(dir.path() / "service.2026-12-15.jsonl"), "second\nthird\n");
  const auto names = names_in(dir.path());
  EXPECT_EQ(names.size(), 14u);
  EXPECT_FALSE(names.contains("service.2026-11-01.jsonl"));
  EXPECT_TRUE(names.contains("service.2026-11-02.jsonl"));

  // A clock that goes back never switches the file.
  now = time_point_cast<system_clock::duration>(at(2026, 12, 13, 12, 0, 0));
  file.write("fourth\n");
  EXPECT_EQ(read_file(dir.path() / "service.2026-12-15.jsonl"), "second\nthird\nfourth\n");
}

TEST(DailyLogFileTest, RetentionKeepsTheNewestAndOnlyTouchesServiceFiles) {
  struct Case {
    bool today_exists;
    std::size_t service_files_after;
  };
  for (const Case c : {Case{false, 14}, Case{true, 13}}) {
    TempDir dir;
    const std::vector<std::string> others = {"other.txt", "service.log", "notservice-2026.txt", "keep.jsonl"};
    for (const auto& name : others) touch(dir.path() / name);
    fs::create_directory(dir.path() / "service.old.jsonl");
    for (unsigned d = 1; d <= 20; ++d) touch(dir.path() / log_file_name(at(2026, 10, d, 0, 0, 0)));
    const auto today = time_point_cast<system_clock::duration>(at(2026, 10, c.today_exists ? 20 : 25, 8, 0, 0));

    DailyLogFile file(dir.path(), [today] { return today; });

    const auto names = names_in(dir.path());
    std::size_t service_files = 0;
    for (const auto& name : names) {
      if (name.starts_with("service.2026-")) ++service_files;
    }
    EXPECT_EQ(service_files, c.service_files_after);
    for (unsigned d = 1; d <= 7; ++d) {
      EXPECT_FALSE(names.contains(log_file_name(at(2026, 10, d, 0, 0, 0)))) << d;
    }
    for (unsigned d = 8; d <= 20; ++d) {
      EXPECT_TRUE(names.contains(log_file_name(at(2026, 10, d, 0, 0, 0)))) << d;
    }
    for (const auto& name : others) EXPECT_TRUE(names.contains(name)) << name;
    EXPECT_TRUE(fs::is_directory(dir.path() / "service.old.jsonl"));
  }
}

// The day's file may be the oldest by creation time (restored, copied in, or the clock was set
// back when the others were made); the pass must still never remove the file it is about to open.
TEST(DailyLogFileTest, RetentionNeverRemovesTheFileAboutToBeOpened) {
  TempDir dir;
  const auto today = time_point_cast<system_clock::duration>(at(2026, 10, 20, 8, 0, 0));
  std::ofstream(dir.path() / log_file_name(today)) << "earlier today\n";
  for (unsigned d = 1; d <= 19; ++d) touch(dir.path() / log_file_name(at(2026, 10, d, 0, 0, 0)));

  {
    DailyLogFile file(dir.path(), [today] { return today; });
    file.write("later today\n");
  }
  EXPECT_EQ(read_file(dir.path() / log_file_name(today)), "earlier today\nlater today\n");
  EXPECT_EQ(names_in(dir.path()).size(), 13u);
  EXPECT_FALSE(names_in(dir.path()).contains(log_file_name(at(2026, 10, 7, 0, 0, 0))));
  EXPECT_TRUE(names_in(dir.path()).contains(log_file_name(at(2026, 10, 8, 0, 0, 0))));

  // The same at the switch to a new day whose file already exists and is the oldest.
  const auto tomorrow = time_point_cast<system_clock::duration>(at(2026, 10, 21, 0, 0, 1));
  TempDir second;
  auto now = today;
  DailyLogFile file(second.path(), [&now] { return now; });
  std::ofstream(second.path() / log_file_name(tomorrow)) << "tomorrow\n";
  for (unsigned d = 1; d <= 19; ++d) touch(second.path() / log_file_name(at(2026, 10, d, 0, 0, 0)));
  now = tomorrow;
  file.write("next\n");
  EXPECT_EQ(read_file(second.path() / log_file_name(tomorrow)), "tomorrow\nnext\n");
}

TEST(DailyLogFileTest, AMissingDirectoryIsMadePrivate) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const auto day = time_point_cast<system_clock::duration>(at(2026, 1, 1, 0, 0, 0));
  DailyLogFile file(logs, [day] { return day; });
  file.write("line\n");
  struct stat info {};
  ASSERT_EQ(::stat(logs.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(logs / log_file_name(day)), "line\n");
}

TEST(DailyLogFileTest, UnopenableFileIsAFailure) {
  TempDir dir;
  fs::create_directory(dir.path() / "service.2026-01-01.jsonl");  // a directory where the file belongs
  const auto day = time_point_cast<system_clock::duration>(at(2026, 1, 1, 0, 0, 0));
  try {
    DailyLogFile file(dir.path(), [day] { return day; });
    FAIL() << "opened";
  } catch (const support::Failure& failure) {
    ASSERT_EQ(failure.messages().size(), 2u);
    EXPECT_EQ(failure.messages()[0], "failed to create log file");
    EXPECT_NE(failure.messages()[1].find("(os error 21)"), std::string::npos) << failure.messages()[1];
  }
}

// A file size limit stands in for a full disk: the write that crosses it is cut short and the
// ones after it fail, as on a file system without space.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit tight{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &tight);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(LogBatchWriterTest, FullDiskKeepsWholeLinesAndCountsTheLostOnesWhenWritingResumes) {
  TempDir dir;
  const auto now = time_point_cast<system_clock::duration>(at(2026, 12, 14, 1, 2, 3));
  const LogClock clock = [now] { return now; };
  DailyLogFile file(dir.path(), clock);
  LogBatchWriter writer(file, clock);
  const auto path = dir.path() / log_file_name(now);

  auto numbered = [](int from, int to) {
    std::deque<std::string> lines;
    for (int i = from; i < to; ++i)
      lines.push_back("{\"line\":" + std::to_string(100 + i) + ",\"pad\":\"xxxxxxxx\"}\n");
    return lines;  // 30 bytes each
  };
  std::string kept;
  for (const auto& line : numbered(0, 3)) kept += line;
  {
    FileSizeLimit full(100);  // room for three lines and a third of the fourth
    auto lines = numbered(0, 10);
    writer.write(lines);
    EXPECT_EQ(read_file(path), kept);
    auto more = numbered(10, 12);  // still no room, not even for the warning
    writer.write(more);
    EXPECT_EQ(read_file(path), kept);
  }
  std::deque<std::string> after{"after\n"};
  writer.write(after);
  EXPECT_EQ(read_file(path),
            kept +
                "{\"timestamp\":\"2026-12-14T01:02:03.000000Z\",\"level\":\"WARN\",\"fields\":{\"message\":"
                "\"log lines dropped\",\"lines\":9},\"target\":\"korvel_sync_server\"}\n"
                "after\n");
  // Owned up to once.
  std::deque<std::string> last{"last\n"};
  writer.write(last);
  EXPECT_TRUE(read_file(path).ends_with("}\nafter\nlast\n"));
}

// A round larger than one write takes is split at line ends, none lost, none repeated, and a
// line longer than a whole write still goes out in one piece.
TEST(LogBatchWriterTest, LargeRoundsAreSplitAtLineEnds) {
  TempDir dir;
  const auto now = time_point_cast<system_clock::duration>(at(2026, 12, 14, 1, 2, 3));
  const LogClock clock = [now] { return now; };
  DailyLogFile file(dir.path(), clock);
  LogBatchWriter writer(file, clock);
  std::string round;
  for (int i = 0; round.size() < 3 * LogBatchWriter::max_batch_bytes; ++i) {
    round +=
        "{\"line\":" + std::to_string(i) + ",\"pad\":\"" + std::string(static_cast<std::size_t>(i % 97), 'x') + "\"}\n";
  }
  round += std::string(LogBatchWriter::max_batch_bytes + 10, 'y') + "\n";
  round += "{\"last\":true}\n";
  writer.write(std::string_view(round));
  EXPECT_EQ(read_file(dir.path() / log_file_name(now)), round);
}

TEST(LogLineQueueTest, FullQueueDropsNewLinesWithoutWaiting) {
  LogLineQueue queue(3);
  std::vector<bool> accepted;
  for (int i = 0; i < 5; ++i) accepted.push_back(queue.push("line " + std::to_string(i) + "\n"));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
  LogLineQueue::Batch batch;
  ASSERT_TRUE(queue.take_all(batch));
  EXPECT_EQ(batch.lines, 3u);
  EXPECT_EQ(batch.bytes, "line 0\nline 1\nline 2\n");
  EXPECT_TRUE(queue.push("again\n"));
  queue.close();
  EXPECT_FALSE(queue.push("after close\n"));
  ASSERT_TRUE(queue.take_all(batch));  // what was queued is still written out
  EXPECT_EQ(batch.bytes, "again\n");
  EXPECT_FALSE(queue.take_all(batch));
  EXPECT_TRUE(batch.bytes.empty());
}

// The writer pauses between rounds to let lines gather; a close must end the pause, or the
// shutdown would give up on the writer and lose what it still holds.
TEST(LogLineQueueTest, CloseEndsTheWritersPauseAndKeepsWhatGathered) {
  LogLineQueue queue(10);
  LogLineQueue::Batch taken;
  bool got = false;
  std::thread writer([&] {
    queue.gather(std::chrono::hours(1));
    got = queue.take_all(taken);
  });
  EXPECT_TRUE(queue.push("gathered\n"));
  queue.close();
  writer.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(taken.bytes, "gathered\n");
  EXPECT_FALSE(queue.take_all(taken));
}

// A writer waiting on an empty queue is woken by the first line, however the two meet.
TEST(LogLineQueueTest, WaitingWriterWakesForTheFirstLine) {
  LogLineQueue queue(10);
  LogLineQueue::Batch taken;
  std::thread writer([&] { queue.take_all(taken); });
  EXPECT_TRUE(queue.push("one\n"));
  writer.join();
  EXPECT_EQ(taken.lines, 1u);
  EXPECT_EQ(taken.bytes, "one\n");
}

// The signal handler formats its line without the formatter (no allocation there); both must
// write the same bytes.
TEST(FatalSignalLineTest, SameBytesAsTheLogger) {
  const sys_time<nanoseconds> instants[] = {
      at(1970, 1, 1, 0, 0, 0),           at(2000, 2, 29, 23, 59, 59, 999'999'999),
      at(2026, 12, 14, 1, 2, 3, 4000),   at(2100, 3, 1, 12, 0, 0, 123'456'789),
      at(2024, 12, 31, 23, 59, 59, 999), at(2200, 12, 31, 23, 59, 59),
  };
  for (const auto& instant : instants) {
    const auto since = instant.time_since_epoch();
    const auto secs = floor<seconds>(since);
    char line[256];
    const std::size_t size =
        format_fatal_signal_line(line, sizeof line, secs.count(), static_cast<long>((since - secs).count()), SIGBUS);
    const support::LogField fields[] = {{"signal", "SIGBUS"}};
    EXPECT_EQ(std::string(line, size),
              format_log_line(time_point_cast<system_clock::duration>(instant), LogLevel::error,
                              support::log_target::program, "fatal signal", fields));
  }
  char small[40];
  EXPECT_EQ(format_fatal_signal_line(small, sizeof small, 0, 0, SIGSEGV), 0u);
}

// One line of exactly `bytes` bytes, line feed included.
std::string sized_line(const std::string& tag, std::size_t bytes) {
  std::string line = tag + ' ';
  line.resize(bytes - 1, '.');
  return line + '\n';
}

std::uint64_t service_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().native().starts_with("service.")) total += fs::file_size(e.path());
  }
  return total;
}

std::string budget_warning(system_clock::time_point now, std::uint64_t lines,
                           std::optional<std::pair<std::string, std::uint64_t>> top = std::nullopt,
                           std::uint64_t share = 1000, std::uint64_t budget = 14'000) {
  std::vector<LogField> fields = {{"lines", lines}, {"day_share_bytes", share}, {"budget_bytes", budget}};
  if (top) {
    fields.push_back({"top_source", top->first});
    fields.push_back({"top_source_lines", top->second});
  }
  return format_log_line(now, LogLevel::warn, support::log_target::program, "log lines dropped over the log budget",
                         fields);
}

// The sum of the "lines" counts of the budget warnings in `text`.
std::uint64_t owned_up(const std::string& text) {
  std::uint64_t sum = 0;
  const std::string key = "\"log lines dropped over the log budget\",\"lines\":";
  for (std::size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1)) {
    sum += std::stoull(text.substr(pos + key.size()));
  }
  return sum;
}

// What a call site does with a request line of the client at `address`: nothing when it is
// held back, else the line is made, charged to its source and queued.
bool log_request_line(LogBatchWriter& writer, LogLineQueue& queue, std::string_view address, const std::string& line,
                      system_clock::time_point now) {
  const auto source = writer.admits_request(address, now);
  if (!source) return false;
  writer.charge(*source, line.size());
  return queue.push(line, LogLevel::info, true);
}

TEST(LogBudgetTest,
     PastTheDaysShareOnlyTheServicesOwnLinesWarningsAndErrorsAreWrittenAndTheDropsAreOwnedUpToOnceAMinute) {
  TempDir dir;
  const auto start = time_point_cast<system_clock::duration>(at(2026, 12, 14, 10, 0, 0));
  auto now = start;
  const LogClock clock = [&now] { return now; };
  DailyLogFile file(dir.path(), clock, 14'000);  // a share of 1,000 bytes a day
  LogBatchWriter writer(file, clock);
  const auto path = dir.path() / log_file_name(now);
  EXPECT_FALSE(writer.next_report_in().has_value());

  LogLineQueue queue(100);
  LogLineQueue::Batch batch;
  // Lines marked as shared count against the day's share (request lines, debug lines); the
  // others are the service's own lines, warnings and errors.
  struct Line {
    const char* tag;
    LogLevel level;
    bool shared;
  };
  auto round = [&](std::initializer_list<Line> lines) {
    for (const auto& [tag, level, shared] : lines) queue.push(sized_line(tag, 100), level, shared);
    ASSERT_TRUE(queue.take_all(batch));
    writer.write(batch);
  };
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    queue.push(sized_line("info" + std::to_string(i), 100), LogLevel::info, true);
    expected += sized_line("info" + std::to_string(i), 100);
  }
  // The tenth fills the share exactly; the eleventh would pass it.
  round({{"info10", LogLevel::info, true},
         {"debug", LogLevel::debug, true},
         {"warn0", LogLevel::warn, false},
         {"started", LogLevel::info, false},
         {"error0", LogLevel::error, false},
         {"info11", LogLevel::info, true}});
  expected +=
      sized_line("warn0", 100) + sized_line("started", 100) + sized_line("error0", 100) + budget_warning(now, 3);
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(budget_warning(now, 3),
            "{\"timestamp\":\"2026-12-14T10:00:00.000000Z\",\"level\":\"WARN\",\"fields\":{\"message\":"
            "\"log lines dropped over the log budget\",\"lines\":3,\"day_share_bytes\":1000,\"budget_bytes\":14000},"
            "\"target\":\"korvel_sync_server\"}\n");

  // The call sites now drop such lines before formatting them, and count them: the HTTP and SQL
  // layers' info lines and every line below info, not the service's own lines.
  struct Held {
    LogLevel level;
    std::string_view target;
    bool held;
  };
  for (const Held h :
       {Held{LogLevel::info, support::log_target::program, false},
        Held{LogLevel::info, support::log_target::setup, false}, Held{LogLevel::info, support::log_target::http, true},
        Held{LogLevel::debug, support::log_target::program, true},
        Held{LogLevel::trace, support::log_target::sql, true}, Held{LogLevel::warn, support::log_target::http, false},
        Held{LogLevel::error, support::log_target::api, false}}) {
    EXPECT_EQ(writer.holds_back(h.level, h.target, now), h.held) << static_cast<int>(h.level) << ' ' << h.target;
  }
  // And every request line, whoever sends it.
  EXPECT_FALSE(log_request_line(writer, queue, "127.0.0.1", sized_line("proxy", 100), now));
  EXPECT_FALSE(log_request_line(writer, queue, "198.51.100.7", sized_line("client", 100), now));
  EXPECT_FALSE(log_request_line(writer, queue, "198.51.100.8", sized_line("client", 100), now));

  // Within the minute nothing more is said, however many are dropped.
  now = start + seconds(30);
  round({{"info12", LogLevel::info, true}, {"warn1", LogLevel::warn, false}});
  expected += sized_line("warn1", 100);
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(writer.next_report_in(), milliseconds(30'000));

  // A minute after the last warning the next one owns up to everything dropped since, also what
  // the call sites held back, without waiting for a line, and names the source most held back.
  now = start + seconds(60);
  EXPECT_EQ(writer.next_report_in(), milliseconds(0));
  writer.report_if_due();
  expected += budget_warning(now, 1 + 3 + 3, std::pair{std::string("198.51.100.0/24"), std::uint64_t{2}});
  EXPECT_EQ(read_file(path), expected);
  // Nothing waits to be owned up to; the call sites' count is looked at once a minute.
  EXPECT_EQ(writer.next_report_in(), milliseconds(60'000));
  now = start + seconds(200);
  writer.report_if_due();
  EXPECT_EQ(read_file(path), expected);

  // A new day has a share of its own.
  now = time_point_cast<system_clock::duration>(at(2026, 12, 15, 0, 0, 1));
  EXPECT_FALSE(writer.holds_back(LogLevel::debug, support::log_target::program, now));
  EXPECT_TRUE(log_request_line(writer, queue, "198.51.100.7", sized_line("tomorrow", 100), now));
  ASSERT_TRUE(queue.take_all(batch));
  writer.write(batch);
  EXPECT_EQ(read_file(dir.path() / log_file_name(now)), sized_line("tomorrow", 100));
  EXPECT_EQ(read_file(path), expected);
  EXPECT_FALSE(writer.next_report_in().has_value());
}

TEST(LogBudgetTest, EachSourceGetsItsShareOfTheDaysRequestLines) {
  TempDir dir;
  const auto start = time_point_cast<system_clock::duration>(at(2026, 12, 14, 10, 0, 0));
  auto now = start;
  const LogClock clock = [&now] { return now; };
  DailyLogFile file(dir.path(), clock, 14 * 4000);                         // a day's share of 4,000 bytes
  LogBatchWriter writer(file, clock, {.source_shares = 4, .sources = 3});  // 1,000 bytes a source
  LogLineQueue queue(1000);
  const auto path = dir.path() / log_file_name(now);

  // What each source has written after `count` lines of 100 bytes each, in turn.
  struct Flood {
    std::string_view address;
    int count;
    int written;
  };
  const Flood floods[] = {
      {"198.51.100.7", 12, 10},                        // its share, to the byte
      {"198.51.100.200", 3, 0},                        // the same /24
      {"::ffff:198.51.100.9", 1, 0},                   // the same, mapped
      {"203.0.113.5", 2, 2},                           // another network
      {"2001:db8:7:1::5", 11, 10},                     // an IPv6 /48
      {"2001:db8:7:ffff::1", 1, 0},                    // the same /48
      {"127.0.0.1", 5, 5},                             // a proxy on the same host: the day's share only
      {"2001:db8:8::1", 3, 3},                         // a fourth source: the table is full, others share one share
      {"192.0.2.1", 8, 7},           {"local", 1, 1},  // no address, shares none
  };
  std::string expected;
  for (const auto& f : floods) {
    int written = 0;
    for (int i = 0; i < f.count; ++i) {
      const std::string line = sized_line(std::string(f.address) + ' ' + std::to_string(i), 100);
      if (log_request_line(writer, queue, f.address, line, now)) {
        ++written;
        expected += line;
      }
    }
    EXPECT_EQ(written, f.written) << f.address;
  }
  LogLineQueue::Batch batch;
  ASSERT_TRUE(queue.take_all(batch));
  writer.write(batch);
  // Nothing passed the day's share, so only the call sites held lines back; the warning names
  // the source that lost the most.
  expected += budget_warning(now, 2 + 3 + 1 + 1 + 1 + 1, std::pair{std::string("198.51.100.0/24"), std::uint64_t{6}},
                             4000, 14 * 4000);
  EXPECT_EQ(read_file(path), expected);

  // The next day each source starts afresh.
  now = time_point_cast<system_clock::duration>(at(2026, 12, 15, 0, 0, 1));
  EXPECT_TRUE(log_request_line(writer, queue, "198.51.100.7", sized_line("tomorrow", 100), now));
}

TEST(LogSourceTest, NetworksNameTheirSource) {
  struct Case {
    std::string_view address;
    std::string_view text;
    bool has_share;
  };
  for (const Case c :
       {Case{"198.51.100.23", "198.51.100.0/24", true}, Case{"::ffff:198.51.100.23", "198.51.100.0/24", true},
        Case{"2001:db8:7:1::5", "2001:db8:7::/48", true}, Case{"127.0.0.1", "127.0.0.1", false},
        Case{"::ffff:127.0.0.1", "127.0.0.1", false}, Case{"::1", "::1", false},
        Case{"127.0.0.2", "127.0.0.0/24", true}, Case{"local", "local", false}, Case{"", "local", false}}) {
    const LogSource source = LogSource::of(c.address);
    EXPECT_EQ(source.text(), c.text) << c.address;
    EXPECT_EQ(source.has_share(), c.has_share) << c.address;
  }
  EXPECT_EQ(LogSource::of("198.51.100.1"), LogSource::of("198.51.100.254"));
  EXPECT_NE(LogSource::of("198.51.100.1"), LogSource::of("198.51.101.1"));
  EXPECT_EQ(LogSource::others().text(), "other sources");
  EXPECT_TRUE(LogSource::others().has_share());
}

TEST(LogBudgetTest, TheOldestFilesGiveWayBeforeTheBudgetIsPassed) {
  TempDir dir;
  // Five older files of 3,000 bytes, created oldest first: 15,000 bytes, past the budget already.
  std::vector<std::string> older;
  for (unsigned d = 1; d <= 5; ++d) {
    older.push_back(log_file_name(at(2026, 12, d, 0, 0, 0)));
    std::ofstream(dir.path() / older.back()) << sized_line("old", 3000);
  }
  std::ofstream(dir.path() / "other.txt") << std::string(5000, 'x');
  auto remaining_older = [&] {
    std::vector<std::string> left;
    for (const auto& name : older) {
      if (fs::exists(dir.path() / name)) left.push_back(name);
    }
    return left;
  };

  const auto start = time_point_cast<system_clock::duration>(at(2026, 12, 14, 10, 0, 0));
  auto now = start;
  const LogClock clock = [&now] { return now; };
  DailyLogFile file(dir.path(), clock, 14'000);
  EXPECT_EQ(remaining_older(), std::vector<std::string>(older.begin() + 1, older.end()));
  EXPECT_EQ(file.total_bytes(), 12'000u);

  LogBatchWriter writer(file, clock);
  const auto path = dir.path() / log_file_name(now);
  // Warnings pass the day's share; they fill the budget exactly, then make room.
  for (int i = 0; i < 10; ++i) writer.write(sized_line("warn" + std::to_string(i), 200), LogLevel::warn);
  EXPECT_EQ(service_bytes(dir.path()), 14'000u);
  EXPECT_EQ(remaining_older().size(), 4u);
  writer.write(sized_line("warn10", 200), LogLevel::warn);
  EXPECT_EQ(remaining_older(), std::vector<std::string>(older.begin() + 2, older.end()));

  // Errors take the rest; once the day's file is all there is, even they are dropped.
  std::size_t written = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string line = sized_line("error" + std::to_string(i), 1000);
    writer.write(line, LogLevel::error);
    if (read_file(path).find(line) != std::string::npos) ++written;
    EXPECT_LE(service_bytes(dir.path()), 14'000u) << i;
    const auto left = remaining_older();
    EXPECT_EQ(left, std::vector<std::string>(older.end() - static_cast<std::ptrdiff_t>(left.size()), older.end()));
  }
  EXPECT_TRUE(remaining_older().empty());
  EXPECT_LT(written, 20u);
  now = start + seconds(61);
  writer.report_if_due();
  EXPECT_EQ(owned_up(read_file(path)), 20 - written);
  EXPECT_LE(service_bytes(dir.path()), 14'000u);
  EXPECT_EQ(file.total_bytes(), service_bytes(dir.path()));
  EXPECT_TRUE(fs::exists(dir.path() / "other.txt"));
}

TEST(LogBudgetTest, ATenthOfTheFileSystemWhenThatIsLess) {
  TempDir dir;
  struct statvfs info {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &info), 0);
  const std::uint64_t tenth = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize / 10;
  ASSERT_GT(tenth, 0u);
  EXPECT_EQ(log_budget_bytes(dir.path(), DailyLogFile::unbounded), tenth);
  EXPECT_EQ(log_budget_bytes(dir.path(), 4096), std::min<std::uint64_t>(4096, tenth));
}

TEST(LogFieldTest, LongTextsAreCutOnACharacterBoundaryAndMarked) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string shown;
  };
  const Case cases[] = {
      {"/healthz", 8, "/healthz"},
      {"/healthz", 100, "/healthz"},
      {"", 0, ""},
      {"/healthz", 3, "/he...[cut]"},
      {"/healthz", 0, "...[cut]"},
      {"/打开", 3, "/...[cut]"},  // 打 is three bytes from offset 1
      {"/打开", 4, "/打...[cut]"},
      {"/打开", 6, "/打...[cut]"},
      {"a\xF0\x9F\x98\x80z", 4, "a...[cut]"},  // a four-byte sequence
      {"a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80...[cut]"},
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80...[cut]"},  // no boundary near: cut where asked
  };
  for (const auto& c : cases) {
    std::string storage;
    EXPECT_EQ(support::bounded_log_text(c.text, c.max, storage), c.shown) << c.text << " / " << c.max;
  }
}

TEST(LogLineQueueTest, LinesKeepTheirLevelsAndATimedTakeEndsEmpty) {
  LogLineQueue queue(10);
  LogLineQueue::Batch batch;
  EXPECT_TRUE(queue.take_all(batch, milliseconds(1)));
  EXPECT_EQ(batch.lines, 0u);
  queue.push("one\n", LogLevel::warn);
  queue.push("two\n", LogLevel::debug);
  ASSERT_TRUE(queue.take_all(batch, milliseconds(1)));
  ASSERT_EQ(batch.marks.size(), 2u);
  EXPECT_EQ(batch.marks[0].end, 4u);
  EXPECT_EQ(batch.marks[0].level, LogLevel::warn);
  EXPECT_EQ(batch.marks[1].end, 8u);
  EXPECT_EQ(batch.marks[1].level, LogLevel::debug);
  queue.close();
  EXPECT_FALSE(queue.take_all(batch, milliseconds(1)));
}

// Installs the process-wide logger, so it is the only test here that does.
TEST(InitLoggingTest, CreatesTheDirectoryAndWritesFilteredLinesUntilReleased) {
  TempDir root;
  const fs::path data_dir = root.path() / "fresh" / "data";
  support::log_info(support::log_target::program, "before any logger");  // goes nowhere

  const auto fixed = time_point_cast<system_clock::duration>(at(2026, 12, 14, 1, 2, 3, 4000));
  {
    auto guard = init_logging(
        data_dir, [fixed] { return fixed; }, LogFilter::default_filter(), 100);
    support::log_info(support::log_target::program, "service started",
                      {{"listen", "127.0.0.1:8787"}, {"database", "sqlite"}});
    support::log_info(support::log_target::sql, "statement");
    support::log_warn(support::log_target::sql, "slow statement", {{"elapsed_ms", 1200}});
    support::log_info("elsewhere", "not kept");
  }
  support::log_error(support::log_target::program, "after release");

  struct stat info {};
  ASSERT_EQ(::stat((data_dir / "logs").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 07777, 0777u & ~mask);

  EXPECT_EQ(read_file(data_dir / "logs" / "service.2026-12-14.jsonl"),
            "{\"timestamp\":\"2026-12-14T01:02:03.000004Z\",\"level\":\"INFO\",\"fields\":{\"message\":"
            "\"service started\",\"listen\":\"127.0.0.1:8787\",\"database\":\"sqlite\"},\"target\":"
            "\"korvel_sync_server\"}\n"
            "{\"timestamp\":\"2026-12-14T01:02:03.000004Z\",\"level\":\"WARN\",\"fields\":{\"message\":"
            "\"slow statement\",\"elapsed_ms\":1200},\"target\":\"sql\"}\n");
}

TEST(InitLoggingTest, UncreatableDirectoryIsAnOsError) {
  TempDir root;
  touch(root.path() / "file");
  try {
    init_logging(root.path() / "file");
    FAIL() << "installed";
  } catch (const support::Failure& failure) {
    EXPECT_EQ(failure.messages().size(), 1u);
    EXPECT_NE(failure.message().find("(os error 20)"), std::string::npos) << failure.message();
  }
}

}  // namespace
}  // namespace korvel::main
