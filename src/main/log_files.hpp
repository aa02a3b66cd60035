#pragma once
// The daily log files under <data_dir>/logs: one per UTC day, a fixed number kept, and lines
// written whole or not at all.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace korvel::main {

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

// The number of line feeds in `bytes`.
std::size_t count_log_lines(std::string_view bytes);

}  // namespace korvel::main
