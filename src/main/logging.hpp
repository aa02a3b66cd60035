#pragma once
// The running service's log: JSON lines in daily UTC files under <data_dir>/logs, written by one
// thread from a bounded queue so that no request ever waits for the disk.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace korvel::main {

// The environment variable that replaces the default filter, e.g. "korvel_sync_server=info,sql=debug".
inline constexpr const char* log_filter_variable = "KORVEL_LOG";

// Directives "target=level" (target prefix) or a bare "level" for every target; the longest
// matching prefix wins, and a target that no directive covers is not logged.
class LogFilter {
 public:
  static LogFilter default_filter();
  // Nothing when any directive is invalid or the text holds none.
  static std::optional<LogFilter> parse(std::string_view text);
  // The variable's filter when it is set and valid, the default otherwise.
  static LogFilter from_environment();

  bool enabled(support::LogLevel level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string prefix;  // empty for a bare level
    int max_level;       // 0 keeps nothing
  };
  std::vector<Directive> directives_;
};

// One line, line feed included.
std::string format_log_line(std::chrono::system_clock::time_point at, support::LogLevel level,
                            std::string_view target, std::string_view message,
                            std::span<const support::LogField> fields);

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// "service.YYYY-MM-DD.jsonl" for the UTC day of `at`.
std::string log_file_name(std::chrono::system_clock::time_point at);

// Keeps at most `keep - 1` service log files so that the one about to be opened makes `keep`,
// oldest by creation first; `about_to_open` is never removed (it counts when it exists).
void prune_log_files(const std::filesystem::path& dir, std::size_t keep, std::string_view about_to_open);

// The appender: the file of the current UTC day, switched at the first write of a new day.
class DailyLogFile {
 public:
  static constexpr std::size_t kept_files = 14;

  // Prunes, then opens today's file for appending; throws Failure when it cannot.
  DailyLogFile(std::filesystem::path dir, LogClock clock);
  ~DailyLogFile();
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Whole lines ("...\n" each): all of them, or those that fit before a failed write, never part
  // of one. Returns how many did not reach the file.
  std::size_t write(std::string_view lines);

  // Called with the descriptor of every file opened after this one, before the old one is closed.
  void on_switch(std::function<void(int)> hook) { on_switch_ = std::move(hook); }
  int descriptor() const noexcept { return fd_; }

 private:
  int open_day_file(std::chrono::sys_days day);

  std::filesystem::path dir_;
  LogClock clock_;
  std::chrono::sys_days day_{};
  int fd_ = -1;
  std::function<void(int)> on_switch_;
};

// Whole lines between the call sites and the writer thread; full means dropped, never waited for.
// The lines are kept joined in one buffer that the writer swaps for its own emptied one, so a
// line costs a copy under the lock and no allocation that another thread has to free.
class LogLineQueue {
 public:
  explicit LogLineQueue(std::size_t capacity) : capacity_(capacity) {}

  // Lines taken in one round, joined.
  struct Batch {
    std::string bytes;
    std::size_t lines = 0;
  };

  // `line` is one whole line, ending in a newline. False when it was dropped (queue full or
  // closed).
  bool push(std::string_view line);
  // Waits for lines and hands them over in `out`, whose buffer the queue keeps for the next
  // round; false once the queue is closed and drained.
  bool take_all(Batch& out);
  // Lets lines gather for up to `limit` before the next take; returns at once when closed.
  void gather(std::chrono::milliseconds limit);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  Batch pending_;
  std::size_t capacity_;
  bool closed_ = false;
  bool idle_ = false;  // the taker waits for a line; only then does a push wake it
};

// What the writer thread does with the lines of one round: as few writes as the batch size
// allows, and after lines were lost a warning with their number ahead of the next that are kept.
class LogBatchWriter {
 public:
  static constexpr std::size_t max_batch_bytes = 256 * 1024;

  LogBatchWriter(DailyLogFile& file, LogClock clock);
  // Whole lines, joined.
  void write(std::string_view lines);
  void write(const std::deque<std::string>& lines);

 private:
  DailyLogFile& file_;
  LogClock clock_;
  std::string batch_;
  std::size_t unwritten_ = 0;
};

// Keeps the writer thread alive; destroying it writes out what is queued and stops the thread.
class LogGuard {
 public:
  struct Writer;
  explicit LogGuard(std::shared_ptr<Writer> writer);
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();

 private:
  std::shared_ptr<Writer> writer_;
};

// Creates <data_dir>/logs (0700), opens the day's file, starts the writer and installs the
// process-wide logger. Throws Failure.
LogGuard init_logging(const std::filesystem::path& data_dir);

// The same with an explicit clock, filter and queue size.
LogGuard init_logging(const std::filesystem::path& data_dir, LogClock clock, LogFilter filter,
                      std::size_t queue_capacity);

}  // namespace korvel::main
