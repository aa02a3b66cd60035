#pragma once
// The daily log files under <data_dir>/logs: one per UTC day, a fixed number kept, all of them
// together within a disk budget, and lines written whole or not at all.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace korvel::main {

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// "service.YYYY-MM-DD.jsonl" for the UTC day of `at`.
std::string log_file_name(std::chrono::system_clock::time_point at);

// Keeps at most `keep - 1` service log files so that the one about to be opened makes `keep`,
// oldest by creation first; `about_to_open` is never removed (it counts when it exists).
void prune_log_files(const std::filesystem::path& dir, std::size_t keep, std::string_view about_to_open);

// The most the service log files in `dir` may hold together: `ceiling`, or a tenth of the file
// system holding `dir` when that is less, so that a small disk keeps its room for the database.
std::uint64_t log_budget_bytes(const std::filesystem::path& dir, std::uint64_t ceiling);

// The appender: the file of the current UTC day, switched at the first write of a new day. It
// knows what the service files hold, so that the writer can keep them within the budget without
// asking the file system per line.
class DailyLogFile {
 public:
  static constexpr std::size_t kept_files = 14;
  static constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

  // Prunes to the number kept and to the budget, then opens today's file for appending; throws
  // Failure when it cannot.
  DailyLogFile(std::filesystem::path dir, LogClock clock, std::uint64_t budget_bytes = unbounded);
  ~DailyLogFile();
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Whole lines ("...\n" each): all of them, or those that fit before a failed write, never part
  // of one. Returns how many did not reach the file.
  std::size_t write(std::string_view lines);

  // Moves on to the file of the current UTC day when the day has changed (write does it too).
  void roll();

  // The budget, the share of it a day's shared lines (those anyone may make the service write)
  // may take, what the day's lines hold so far and what the service files hold together.
  std::uint64_t budget_bytes() const noexcept { return budget_; }
  std::uint64_t day_share_bytes() const noexcept { return budget_ / kept_files; }
  std::uint64_t day_bytes() const noexcept { return day_bytes_; }
  std::uint64_t total_bytes() const noexcept { return total_bytes_; }
  std::chrono::sys_days day() const noexcept { return day_; }
  // Whether `bytes` more fit in the budget, after removing the oldest files (never the open one)
  // while they do not.
  bool make_room(std::uint64_t bytes);

  // Called with the descriptor of every file opened after this one, before the old one is closed.
  void on_switch(std::function<void(int)> hook) { on_switch_ = std::move(hook); }
  int descriptor() const noexcept { return fd_; }

 private:
  struct OlderFile {
    std::string name;
    std::uint64_t bytes;
  };

  int open_day_file(std::chrono::sys_days day);
  // Takes the sizes of the service files from the directory and sheds what passes the budget.
  void measure();
  bool fits(std::uint64_t bytes) const noexcept { return total_bytes_ <= budget_ && bytes <= budget_ - total_bytes_; }

  std::filesystem::path dir_;
  LogClock clock_;
  std::uint64_t budget_;
  std::chrono::sys_days day_{};
  std::string name_;  // of the open file
  int fd_ = -1;
  std::function<void(int)> on_switch_;
  std::uint64_t day_bytes_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::deque<OlderFile> older_;  // the service files but the open one, oldest first
};

// The number of line feeds in `bytes`.
std::size_t count_log_lines(std::string_view bytes);

}  // namespace korvel::main
