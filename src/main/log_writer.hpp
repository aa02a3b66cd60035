#pragma once
// The running service's log: JSON lines in daily UTC files under <data_dir>/logs, written by one
// thread from a bounded queue so that no request ever waits for the disk, and kept within a
// disk budget so that no client can fill the disk through it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/log_files.hpp"
#include "main/log_filter.hpp"
#include "main/log_line.hpp"
#include "main/log_sources.hpp"
#include "support/limits.hpp"

namespace korvel::main {

// Whole lines between the call sites and the writer thread; full means dropped, never waited for.
// The lines are kept joined in one buffer that the writer swaps for its own emptied one, so a
// line costs a copy under the lock and no allocation that another thread has to free.
class LogLineQueue {
 public:
  explicit LogLineQueue(std::size_t capacity) : capacity_(capacity) {}

  // Where a line ends in its batch, its level, and whether it counts against the day's share.
  struct Mark {
    std::size_t end;
    support::LogLevel level;
    bool shared = false;
  };

  // Lines taken in one round, joined, with a mark per line.
  struct Batch {
    std::string bytes;
    std::size_t lines = 0;
    std::vector<Mark> marks;
  };

  // `line` is one whole line, ending in a newline; `shared` when it counts against the day's
  // share. False when it was dropped (queue full or closed).
  bool push(std::string_view line, support::LogLevel level = support::LogLevel::info, bool shared = false);
  // Waits for lines (for at most `limit` when one is given) and hands them over in `out`, whose
  // buffers the queue keeps for the next round; false once the queue is closed and drained.
  bool take_all(Batch& out, std::optional<std::chrono::milliseconds> limit = std::nullopt);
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
// It also holds the files to their disk budget. The lines that anyone may make the service write
// are shared: the request lines, each source within its share of them, and the lines below info
// and the HTTP and SQL layers' info lines, which an operator turns on. Once the day's lines fill
// the day's share, shared lines are dropped; the service's own lines, warnings and errors are
// bounded by the service's own work and written still. No line is written that would pass the
// budget, the oldest files giving way first. What it drops for the budget is owned up to by one
// warning at most once a minute, which names the source that lost the most lines.
class LogBatchWriter {
 public:
  static constexpr std::size_t max_batch_bytes = 256 * 1024;
  static constexpr std::chrono::seconds report_interval{60};

  LogBatchWriter(DailyLogFile& file, LogClock clock, const support::Limits::Log& limits = {});
  // One round of the queue.
  void write(const LogLineQueue::Batch& batch);
  // Whole lines, joined, all at `level` and none of them shared.
  void write(std::string_view lines, support::LogLevel level = support::LogLevel::warn);
  void write(const std::deque<std::string>& lines);

  // Writes the warning about lines dropped for the budget when one is due; for rounds without lines.
  void report_if_due();
  // How long until that warning is due; nothing while no dropped line waits for it.
  std::optional<std::chrono::milliseconds> next_report_in() const;

  // Whether a line of `level` and `target`, not a request line, counts against the day's share.
  static bool shared(support::LogLevel level, std::string_view target) noexcept;

  // For the call sites, on any thread: whether a line of `level` and `target` (not a request
  // line) made at `at` is dropped before it is formatted, because it is shared and the day's
  // share is used (it is then counted). Reads one atomic.
  bool holds_back(support::LogLevel level, std::string_view target, std::chrono::system_clock::time_point at) noexcept;
  // The same for a request line of the client at `address`, which also keeps to its source's
  // share: the source to `charge` with the line's size once it is made, or nothing when it is
  // dropped (it is then counted, for its source too).
  std::optional<LogSource> admits_request(std::string_view address, std::chrono::system_clock::time_point at);
  void charge(const LogSource& source, std::size_t bytes);

 private:
  // Lines that make room for themselves within the budget, or are dropped and counted.
  bool admit(bool shared, std::size_t bytes, std::uint64_t admitted);
  void write_kept(std::string_view lines);
  void write_round(std::string_view bytes, const std::vector<LogLineQueue::Mark>& marks);

  DailyLogFile& file_;
  LogClock clock_;
  std::string batch_;
  std::string kept_;                       // the round's kept lines, when some were dropped
  std::vector<LogLineQueue::Mark> marks_;  // for rounds given as bare lines
  std::size_t unwritten_ = 0;              // lost on the way to the file, not yet owned up to
  std::uint64_t over_budget_ = 0;          // dropped for the budget, not yet owned up to
  std::optional<std::chrono::system_clock::time_point> last_report_;
  // Till when (system clock ticks) the call sites drop shared lines: the end of a day whose share is used.
  std::atomic<std::chrono::system_clock::rep> held_until_{std::numeric_limits<std::chrono::system_clock::rep>::min()};
  std::atomic<std::uint64_t> held_back_{0};  // dropped by the call sites, not yet counted here
  std::uint64_t source_share_bytes_;         // what one source's request lines may take a day
  LogSources sources_;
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
// process-wide logger, with the budget of the process's limits. Throws Failure.
LogGuard init_logging(const std::filesystem::path& data_dir);

// The same with an explicit clock, filter, queue size and budget ceiling (see `log_budget_bytes`),
// and the shares of `limits` (its `budget_bytes` is not read).
LogGuard init_logging(const std::filesystem::path& data_dir, LogClock clock, LogFilter filter,
                      std::size_t queue_capacity, std::uint64_t budget_ceiling = DailyLogFile::unbounded,
                      const support::Limits::Log& limits = {});

}  // namespace korvel::main
