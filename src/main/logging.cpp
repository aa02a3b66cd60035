/*
 * Turns log records into JSON lines, filters them by target prefix and level, and appends them to
 * one file per UTC day under a private directory, pruning old files whenever a day's file is
 * opened. A call site's line is formatted on its own thread by ServiceLogger and pushed into the
 * bounded LogLineQueue; the writer thread's run loop takes everything queued, and LogBatchWriter
 * cuts it into writes of about max_batch_bytes, putting a warning with the count of lost lines
 * ahead of the next lines that follow a loss. DailyLogFile rotates on a day change and appends
 * whole lines only. init_logging wires these up in order, and destroying the returned LogGuard
 * closes the queue and waits briefly for the drain.
 */
#include "main/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>
#include <utility>

#include "main/fatal_signals.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/json_writer.hpp"
#include "support/text.hpp"

namespace korvel::main {

using support::Failure;
using support::LogLevel;

namespace {

// Matching ignores case; "off" yields 0, so a directive of off enables only levels whose numeric
// value is at most 0 under the comparison in enabled().
std::optional<int> parse_level(std::string_view text) {
  const std::string lower = support::ascii_lower(text);
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<int>(LogLevel::error);
  if (lower == "warn") return static_cast<int>(LogLevel::warn);
  if (lower == "info") return static_cast<int>(LogLevel::info);
  if (lower == "debug") return static_cast<int>(LogLevel::debug);
  if (lower == "trace") return static_cast<int>(LogLevel::trace);
  return std::nullopt;
}

// Targets are non-empty and limited to ASCII letters, digits and "_:-."; anything else makes the
// whole filter text invalid.
bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Invalid UTF-8 becomes U+FFFD so that every line stays valid JSON.
void append_quoted(std::string& out, std::string_view text) {
  support::append_json_string(out, text, support::InvalidUtf8::replace);
}

template <class T>
void append_number(std::string& out, T value) {
  // 64 bytes is enough for any integer and for the shortest round-trip form of a double that
  // to_chars produces.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Strings are quoted, bools become literals, and the remaining alternatives are printed as
// numbers.
void append_value(std::string& out, const support::LogValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          // JSON has no NaN or infinity, so non-finite doubles are written as null to keep the
          // line parseable.
          if (std::isfinite(v)) {
            append_number(out, v);
          } else {
            out += "null";
          }
        } else {
          append_number(out, v);
        }
      },
      value.get());
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
  }
  // Reached only for a value outside the listed enumerators.
  return "INFO";
}

std::string format_date(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buffer;
}

// Midnight UTC of the date in "service.YYYY-MM-DD.jsonl", in nanoseconds; 0 when there is none.
std::int64_t name_date_ns(const std::string& name) {
  int y = 0;
  unsigned m = 0, d = 0;
  // The return value counts only the three numbers, so whether the text after the day matches is
  // not checked here.
  if (std::sscanf(name.c_str(), "service.%4d-%2u-%2u.jsonl", &y, &m, &d) != 3) return 0;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Impossible dates, such as month 13, yield 0, so such files sort as oldest.
  if (!ymd.ok()) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::sys_days(ymd).time_since_epoch())
      .count();
}

std::int64_t creation_ns(const std::filesystem::path& file, const std::string& name) {
  // The birth time is read without following a symlink; filesystems that do not report it fall
  // back to the date in the name, and failing that to 0.
  struct statx info {};
  if (statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) == 0 &&
      (info.stx_mask & STATX_BTIME) != 0) {
    return static_cast<std::int64_t>(info.stx_btime.tv_sec) * 1'000'000'000 + info.stx_btime.tv_nsec;
  }
  return name_date_ns(name);
}

std::size_t count_lines(std::string_view bytes) {
  return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// Appends whole lines or none: a write cut short (a full disk, a file size limit) is cut back to
// the last complete line, so that the next line never lands on the end of a broken one. Returns
// how many of the lines are not in the file.
std::size_t append_whole_lines(int fd, std::string_view lines) {
  // The end offset is recorded first so that a partial write can be truncated back to it; the file
  // is opened with O_APPEND, so the write lands there anyway.
  const off_t start = ::lseek(fd, 0, SEEK_END);
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    // An interrupted write is retried; an error or a zero-byte write ends the loop with whatever
    // was written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == lines.size()) return 0;
  // For "aa\nbbb\n" with 5 of 7 bytes written, the last newline before byte 5 is at index 2, so
  // whole is 3, the file is cut back to start+3, and one line ("bbb\n") is reported lost.
  const std::size_t last = done == 0 ? std::string_view::npos : lines.rfind('\n', done - 1);
  const std::size_t whole = last == std::string_view::npos ? 0 : last + 1;
  // Truncation is only attempted when the start offset is known; a failure is reported on stderr
  // and the broken tail stays.
  if (whole < done && (start < 0 || ::ftruncate(fd, start + static_cast<off_t>(whole)) != 0)) {
    std::cerr << "log: cannot cut back a partly written line: " << std::strerror(errno) << '\n';
  }
  return count_lines(lines.substr(whole));
}

}  // namespace

// Targets not starting with one of these three prefixes have no directive and are therefore
// disabled.
LogFilter LogFilter::default_filter() {
  LogFilter filter;
  filter.directives_ = {
      {std::string(support::log_target::program), static_cast<int>(LogLevel::info)},
      {std::string(support::log_target::http), static_cast<int>(LogLevel::warn)},
      {std::string(support::log_target::sql), static_cast<int>(LogLevel::warn)},
  };
  return filter;
}

// Comma-separated pieces of "target=level" or a bare level; a bare level has an empty target,
// which is a prefix of every target. Empty pieces are skipped, one invalid piece rejects the whole
// text, and no pieces at all is also a rejection. "warn, http=debug" gives {"", warn} and {"http",
// debug}.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = support::trim_ows(text.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      std::string_view target;
      std::string_view level_text = piece;
      if (eq != std::string_view::npos) {
        target = support::trim_ows(piece.substr(0, eq));
        level_text = support::trim_ows(piece.substr(eq + 1));
        if (!valid_target(target)) return std::nullopt;
      }
      const auto level = parse_level(level_text);
      if (!level) return std::nullopt;
      filter.directives_.push_back({std::string(target), *level});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

// An unset or unparsable variable silently falls back to the default filter.
LogFilter LogFilter::from_environment() {
  const char* text = std::getenv(log_filter_variable);
  if (text != nullptr) {
    if (auto parsed = parse(text)) return std::move(*parsed);
  }
  return default_filter();
}

// The longest matching prefix wins. With the example from parse, target "http.server" is enabled
// up to debug and "sql" only up to warn. Matching is a plain string prefix, so "http" also covers
// "httpx".
bool LogFilter::enabled(LogLevel level, std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.prefix)) continue;
    // A later directive for the same prefix overrides an earlier one.
    if (best == nullptr || d.prefix.size() >= best->prefix.size()) best = &d;
  }
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

namespace {

// Writes exactly `width` digits with leading zeros, dropping higher digits; the buffer allows a
// width of up to 8.
void append_digits(std::string& out, unsigned value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// "YYYY-MM-DDTHH:MM:SS" of the second, kept per thread: the lines of one second share it, so a
// busy logger works out the calendar once a second rather than once a line.
void append_second(std::string& out, std::chrono::sys_seconds second) {
  using namespace std::chrono;
  // The minimum value serves as a never-seen second, so the first call on each thread always
  // builds the text.
  thread_local std::int64_t cached = std::numeric_limits<std::int64_t>::min();
  thread_local std::string text;
  const std::int64_t count = second.time_since_epoch().count();
  if (count != cached) {
    const auto day = floor<days>(second);
    const year_month_day ymd(day);
    const hh_mm_ss time(second - day);
    const int year = static_cast<int>(ymd.year());
    text.clear();
    // Years outside 0..9999 are written by to_string and may carry a sign or more than four
    // digits.
    if (year >= 0 && year <= 9999) {
      append_digits(text, static_cast<unsigned>(year), 4);
    } else {
      text += std::to_string(year);
    }
    text += '-';
    append_digits(text, static_cast<unsigned>(ymd.month()), 2);
    text += '-';
    append_digits(text, static_cast<unsigned>(ymd.day()), 2);
    text += 'T';
    append_digits(text, static_cast<unsigned>(time.hours().count()), 2);
    text += ':';
    append_digits(text, static_cast<unsigned>(time.minutes().count()), 2);
    text += ':';
    append_digits(text, static_cast<unsigned>(time.seconds().count()), 2);
    cached = count;
  }
  out += text;
}

}  // namespace

namespace {

void append_log_line(std::string& line, std::chrono::system_clock::time_point at, LogLevel level,
                     std::string_view target, std::string_view message, std::span<const support::LogField> fields) {
  using namespace std::chrono;
  // floor rather than truncation, so a time before the epoch still gives a fraction in [0, 999999]
  // microseconds.
  const auto micros = floor<microseconds>(at);
  const auto second = floor<seconds>(micros);

  // A rough size, including the fixed JSON punctuation and about 24 bytes per field, reserved so
  // that appending rarely reallocates.
  std::size_t estimate = 112 + message.size() + target.size();
  for (const auto& field : fields) {
    estimate += field.name.size() + 24;
    if (const auto* text = std::get_if<std::string_view>(&field.value.get())) estimate += text->size();
  }
  line.reserve(line.size() + estimate);
  line += "{\"timestamp\":\"";
  append_second(line, second);
  line += '.';
  append_digits(line, static_cast<unsigned>((micros - second).count()), 6);
  line += "Z\",\"level\":\"";
  line += level_name(level);
  // The message is always the first member of "fields", ahead of the caller's fields in their
  // given order.
  line += "\",\"fields\":{\"message\":";
  append_quoted(line, message);
  for (const auto& field : fields) {
    line += ',';
    append_quoted(line, field.name);
    line += ':';
    append_value(line, field.value);
  }
  line += "},\"target\":";
  append_quoted(line, target);
  line += "}\n";
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point at, LogLevel level, std::string_view target,
                            std::string_view message, std::span<const support::LogField> fields) {
  std::string line;
  append_log_line(line, at, level, target, message, fields);
  return line;
}

// The day is the UTC day of the system-clock time, zero-padded as YYYY-MM-DD.
std::string log_file_name(std::chrono::system_clock::time_point at) {
  return "service." + format_date(std::chrono::floor<std::chrono::days>(at)) + ".jsonl";
}

// Deletes the oldest log files so that, with the file about to be opened, at most `keep` remain;
// keep of 0 turns pruning off.
void prune_log_files(const std::filesystem::path& dir, std::size_t keep, std::string_view about_to_open) {
  struct Candidate {
    std::int64_t created;
    std::string name;
  };
  std::vector<Candidate> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // Only valid UTF-8 names starting with "service" and ending in "jsonl" that are regular files
    // themselves, not symlinks, are counted or removed.
    if (!support::is_valid_utf8(name) || !name.starts_with("service") || !name.ends_with("jsonl")) continue;
    std::error_code type_ec;
    if (!std::filesystem::is_regular_file(it->symlink_status(type_ec)) || type_ec) continue;
    files.push_back({creation_ns(it->path(), name), name});
  }
  if (ec) {
    std::cerr << "log retention: cannot list " << dir.native() << ": " << ec.message() << '\n';
    return;
  }
  if (keep == 0 || files.size() < keep) return;
  // Oldest creation time first; equal times are ordered by name so the choice is stable.
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    return a.created != b.created ? a.created < b.created : a.name < b.name;
  });
  // With keep 7 and 9 files, 3 are removed, leaving 6 plus the file about to be opened. The day's
  // file is skipped without lowering the count, so the next oldest goes in its place.
  std::size_t remove = files.size() - (keep - 1);
  for (std::size_t i = 0; i < files.size() && remove > 0; ++i) {
    // However old it looks, the day's file holds the day's lines.
    if (files[i].name == about_to_open) continue;
    --remove;
    std::error_code remove_ec;
    std::filesystem::remove(dir / files[i].name, remove_ec);
    if (remove_ec) {
      std::cerr << "log retention: cannot remove " << files[i].name << ": " << remove_ec.message() << '\n';
    }
  }
}

// Pruning runs before opening; when the open fails the directory is created privately and the open
// tried once more, each failure thrown with its own context.
DailyLogFile::DailyLogFile(std::filesystem::path dir, LogClock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {
  day_ = std::chrono::floor<std::chrono::days>(clock_());
  prune_log_files(dir_, kept_files, log_file_name(day_));
  fd_ = open_day_file(day_);
  if (fd_ < 0) {
    try {
      support::make_private_dir(dir_);
    } catch (const Failure& failure) {
      throw failure.context("failed to create log directory");
    }
    fd_ = open_day_file(day_);
    if (fd_ < 0) throw Failure::last_os_error().context("failed to create log file");
  }
}

DailyLogFile::~DailyLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

int DailyLogFile::open_day_file(std::chrono::sys_days day) {
  const auto path = dir_ / log_file_name(day);
  // Created owner-only (0600), not inherited across exec, and opened for append so every write
  // goes to the end.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Returns how many of the given lines did not reach the file.
std::size_t DailyLogFile::write(std::string_view lines) {
  const auto today = std::chrono::floor<std::chrono::days>(clock_());
  // Rotation happens only when the day moves forward; a clock moving back keeps the current file.
  if (today > day_) {
    prune_log_files(dir_, kept_files, log_file_name(today));
    const int next = open_day_file(today);
    // On failure day_ still advances, so the new day's file is not tried again until the following
    // day.
    if (next < 0) {
      std::cerr << "log rotation: cannot create " << log_file_name(today) << ": " << std::strerror(errno)
                << "; writing on into the previous file\n";
    } else {
      // The new descriptor is handed on before the old one is closed, so the hook never holds a
      // closed descriptor.
      if (on_switch_) on_switch_(next);
      ::close(fd_);
      fd_ = next;
    }
    day_ = today;
  }
  // A dying process's last line is the fatal signal's: what is still queued then is not written.
  if (!begin_log_write()) return count_lines(lines);
  const std::size_t lost = append_whole_lines(fd_, lines);
  end_log_write();
  return lost;
}

bool LogLineQueue::push(std::string_view line) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    // The capacity counts lines, not bytes; a rejected line is neither kept nor counted here.
    if (closed_ || pending_.lines >= capacity_) return false;
    // A wake-up is needed only when the taker sleeps on an empty queue; once a line is pending it
    // is already awake or about to be.
    wake = idle_ && pending_.lines == 0;
    pending_.bytes.append(line);
    ++pending_.lines;
  }
  // Only a writer waiting on an empty queue is woken; while it writes or gathers, lines just
  // wait for its next round, so a busy service pays no wake-up per line.
  if (wake) ready_.notify_one();
  return true;
}

bool LogLineQueue::take_all(Batch& out) {
  // Clearing first means the swap hands the queue back an emptied buffer that keeps its capacity.
  out.bytes.clear();
  out.lines = 0;
  std::unique_lock lock(mutex_);
  // A closed queue is never waited on, so after close the remaining lines are still handed out,
  // and the next call returns false and ends the writer loop.
  if (!closed_ && pending_.lines == 0) {
    idle_ = true;
    ready_.wait(lock, [this] { return closed_ || pending_.lines > 0; });
    idle_ = false;
  }
  std::swap(out, pending_);
  return out.lines > 0;
}

void LogLineQueue::gather(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Pushes do not wake this wait, since idle_ is false meanwhile; only close or the time limit
  // ends it.
  ready_.wait_for(lock, limit, [this] { return closed_; });
}

void LogLineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // notify_all wakes both a waiting take_all and a gather.
  ready_.notify_all();
}

LogBatchWriter::LogBatchWriter(DailyLogFile& file, LogClock clock) : file_(file), clock_(std::move(clock)) {}

// Each round of the loop makes one file write of about max_batch_bytes at most; a single line
// longer than that is still written whole.
void LogBatchWriter::write(std::string_view lines) {
  while (!lines.empty()) {
    // Lines lost earlier are owned up to ahead of the first lines that follow them.
    const bool owning_up = unwritten_ > 0;
    batch_.clear();
    if (owning_up) {
      const support::LogField fields[] = {{"lines", unwritten_}};
      batch_ = format_log_line(clock_(), LogLevel::warn, support::log_target::program, "log lines dropped", fields);
    }
    // As many whole lines as fit beside the warning, at least one when there is none.
    const std::size_t room = max_batch_bytes > batch_.size() ? max_batch_bytes - batch_.size() : 0;
    std::size_t take = lines.size();
    if (take > room) {
      // With room 100, the last newline at index 99 or below ends the chunk. When none fits and a
      // warning is pending, nothing is taken and the warning goes out alone first.
      const std::size_t last = room == 0 ? std::string_view::npos : lines.rfind('\n', room - 1);
      if (last != std::string_view::npos) {
        take = last + 1;
      } else if (owning_up) {
        take = 0;
      } else {
        const std::size_t first = lines.find('\n');
        take = first == std::string_view::npos ? lines.size() : first + 1;
      }
    }
    const std::string_view chunk = lines.substr(0, take);
    lines.remove_prefix(take);
    if (!owning_up) {
      unwritten_ += file_.write(chunk);
      continue;
    }
    batch_ += chunk;
    // The count includes the warning line in front of the chunk.
    const std::size_t count = 1 + count_lines(chunk);
    const std::size_t lost = file_.write(batch_);
    // Only a suffix of lines can be lost, so losing all of them means the warning was lost too:
    // with 5 owed and 10 lines plus the warning lost, 15 are owed. Any smaller loss means the
    // warning was written, so only the newly lost lines are owed.
    if (lost == count) {
      unwritten_ += lost - 1;  // the warning itself is not one of them
    } else {
      unwritten_ = lost;
    }
  }
}

void LogBatchWriter::write(const std::deque<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) joined += line;
  write(std::string_view(joined));
}

// How long the writer lets lines gather after each write, and the most buffer it keeps.
constexpr std::chrono::milliseconds kGatherTime{2};
constexpr std::size_t kKeptBufferBytes = 1u << 20;

// The file is declared before the batch writer, so it is constructed first and the reference the
// batch writer takes is valid.
struct LogGuard::Writer {
  Writer(std::unique_ptr<DailyLogFile> f, std::size_t capacity, LogClock clock)
      : queue(capacity), file(std::move(f)), batches(*file, std::move(clock)) {}

  // Runs until take_all reports the queue closed and drained, then marks itself done under the
  // mutex that the guard's timed wait uses.
  void run() {
    LogLineQueue::Batch batch;
    while (queue.take_all(batch)) {
      batches.write(batch.bytes);
      // The buffer goes back to the queue for reuse; one that a burst left large is let go.
      if (batch.bytes.capacity() > kKeptBufferBytes) batch.bytes = std::string();
      // Under load the lines of a few milliseconds go out in one write, and the threads that
      // log never wait on a wake-up of this one; a quiet service's lines still go out at once.
      queue.gather(kGatherTime);
    }
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  }

  LogLineQueue queue;
  std::unique_ptr<DailyLogFile> file;
  LogBatchWriter batches;
  std::thread thread;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
};

namespace {

// Formats on the calling thread with its own clock; the result of push is ignored, so lines
// dropped at a full or closed queue are not counted anywhere here.
class ServiceLogger final : public support::Logger {
 public:
  ServiceLogger(LogFilter filter, std::shared_ptr<LogGuard::Writer> writer, LogClock clock)
      : filter_(std::move(filter)), writer_(std::move(writer)), clock_(std::move(clock)) {}

  bool enabled(LogLevel level, std::string_view target) const noexcept override {
    return filter_.enabled(level, target);
  }

  void write(LogLevel level, std::string_view target, std::string_view message,
             std::span<const support::LogField> fields) noexcept override {
    try {
      // Allocated and freed on the calling thread; the queue keeps a copy in its own buffer.
      writer_->queue.push(format_log_line(clock_(), level, target, message, fields));
    } catch (...) {
      // Out of memory while formatting: the line is lost, the caller goes on.
    }
  }

 private:
  LogFilter filter_;
  std::shared_ptr<LogGuard::Writer> writer_;
  LogClock clock_;
};

}  // namespace

LogGuard::LogGuard(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;

// A moved-from guard has no writer and does nothing. Otherwise the queue is closed and the drain
// given at most one second; the thread is joined when it finished and detached when not.
LogGuard::~LogGuard() {
  if (!writer_) return;
  writer_->queue.close();
  std::unique_lock lock(writer_->done_mutex);
  const bool finished = writer_->done_cv.wait_for(lock, std::chrono::seconds(1), [this] { return writer_->done; });
  lock.unlock();
  // A writer stuck on the disk is left behind; it holds its own reference to the state.
  if (finished) {
    writer_->thread.join();
  } else {
    writer_->thread.detach();
  }
}

LogGuard init_logging(const std::filesystem::path& data_dir) {
  // Defaults: the system clock, the filter from the environment, and a queue of 128,000 lines.
  return init_logging(data_dir, [] { return std::chrono::system_clock::now(); }, LogFilter::from_environment(),
                      128'000);
}

LogGuard init_logging(const std::filesystem::path& data_dir, LogClock clock, LogFilter filter,
                      std::size_t queue_capacity) {
  const auto dir = data_dir / "logs";
  // The directory is created privately before the file, which otherwise only creates it after a
  // failed open.
  support::make_private_dir(dir);

  auto file = std::make_unique<DailyLogFile>(dir, clock);
  // The fatal-signal descriptor is set before the writer thread starts, and the rotation hook
  // keeps it on the current day's file.
  log_fatal_signals_to(file->descriptor());
  file->on_switch(log_fatal_signals_to);
  auto writer = std::make_shared<LogGuard::Writer>(std::move(file), queue_capacity, clock);
  // The thread owns a copy of the shared pointer, so a detached writer keeps its state alive.
  writer->thread = std::thread([w = writer] { w->run(); });

  // The logger lives as long as the process: call sites on any thread may still hold it.
  auto* logger = new ServiceLogger(std::move(filter), writer, std::move(clock));
  // When install_logger refuses the logger, it is deleted; the writer thread still runs and the
  // returned guard still stops it.
  if (!support::install_logger(logger)) delete logger;
  return LogGuard(std::move(writer));
}

}  // namespace korvel::main
