#pragma once
// The running service's log: JSON lines in daily UTC files under <data_dir>/logs, written by one
// thread from a bounded queue so that no request ever waits for the disk.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "main/log_files.hpp"
#include "main/log_filter.hpp"
#include "main/log_line.hpp"

namespace korvel::main {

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
