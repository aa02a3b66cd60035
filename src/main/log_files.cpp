/*
 * Keeps the service's daily JSON-lines log files: it names them by UTC day, lists existing ones
 * oldest by creation first, prunes them to a file count, keeps them within a byte budget and
 * appends whole lines. DailyLogFile holds the open day's descriptor, the day's byte count and the
 * total of all service files. measure rebuilds these totals from a directory listing. make_room
 * removes the oldest other files while a write would exceed the budget. write calls roll first, so
 * each write goes to the current day's file.
 */
#include "main/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "main/fatal_signals.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace korvel::main {

using support::Failure;

namespace {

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
  // A name not of this form converts fewer than three fields and gives 0.
  if (std::sscanf(name.c_str(), "service.%4d-%2u-%2u.jsonl", &y, &m, &d) != 3) return 0;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Calendar-impossible values, such as month 13, also give 0.
  if (!ymd.ok()) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::sys_days(ymd).time_since_epoch()).count();
}

// created is nanoseconds since the epoch, taken from the birth time or from the name's date; bytes
// is 0 when the size is unknown.
struct ServiceFile {
  std::int64_t created;
  std::string name;
  std::uint64_t bytes;
};

ServiceFile describe(const std::filesystem::path& file, const std::string& name) {
  struct statx info {};
  // AT_SYMLINK_NOFOLLOW describes the entry itself; if statx fails, the name's date and a size of
  // 0 are used.
  if (statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_SIZE, &info) != 0) {
    return {name_date_ns(name), name, 0};
  }
  // A file system without birth times leaves STATX_BTIME out of stx_mask, so the name's date is
  // used instead.
  const bool born = (info.stx_mask & STATX_BTIME) != 0;
  return {born ? static_cast<std::int64_t>(info.stx_btime.tv_sec) * 1'000'000'000 + info.stx_btime.tv_nsec
               : name_date_ns(name),
          name, (info.stx_mask & STATX_SIZE) != 0 ? info.stx_size : 0};
}

// The service files of `dir`, oldest by creation first; false when the directory cannot be listed.
bool list_service_files(const std::filesystem::path& dir, std::vector<ServiceFile>& files) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // increment(ec) records errors in ec rather than throwing, and the loop then stops.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // Only matching names are ever listed, so prune and budget removals never touch other files in
    // the directory.
    if (!support::is_valid_utf8(name) || !name.starts_with("service") || !name.ends_with("jsonl")) continue;
    std::error_code type_ec;
    // Symlinks, directories and entries whose type cannot be read are skipped.
    if (!std::filesystem::is_regular_file(it->symlink_status(type_ec)) || type_ec) continue;
    files.push_back(describe(it->path(), name));
  }
  // On failure, files may already hold the entries read before the error.
  if (ec) {
    std::cerr << "log retention: cannot list " << dir.native() << ": " << ec.message() << '\n';
    return false;
  }
  // Files with no date from either source have created 0 and sort first, so they are the first
  // removed; equal times fall back to name order.
  std::sort(files.begin(), files.end(), [](const ServiceFile& a, const ServiceFile& b) {
    return a.created != b.created ? a.created < b.created : a.name < b.name;
  });
  return true;
}

struct Appended {
  std::size_t bytes;  // now in the file
  std::size_t lost;   // lines that are not
};

// Appends whole lines or none: a write cut short (a full disk, a file size limit) is cut back to
// the last complete line, so that the next line never lands on the end of a broken one.
Appended append_whole_lines(int fd, std::string_view lines) {
  // The end offset is taken before writing, so a short write can be truncated back to it.
  const off_t start = ::lseek(fd, 0, SEEK_END);
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    // Only a write interrupted by a signal is retried; any other error or a zero-byte write stops
    // with done bytes written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == lines.size()) return {done, 0};
  // Example: lines "ab\ncd\n" with 4 bytes written: rfind from index 3 finds index 2, whole is 3,
  // the file is cut back to start + 3, and "cd\n" counts as 1 lost line.
  const std::size_t last = done == 0 ? std::string_view::npos : lines.rfind('\n', done - 1);
  const std::size_t whole = last == std::string_view::npos ? 0 : last + 1;
  std::size_t kept = whole;
  // If the start offset is unknown or ftruncate fails, the partial bytes stay and kept counts
  // them.
  if (whole < done && (start < 0 || ::ftruncate(fd, start + static_cast<off_t>(whole)) != 0)) {
    std::cerr << "log: cannot cut back a partly written line: " << std::strerror(errno) << '\n';
    kept = done;
  }
  return {kept, count_log_lines(lines.substr(whole))};
}

}  // namespace

std::size_t count_log_lines(std::string_view bytes) {
  return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// system_clock counts UTC, so the name changes at midnight UTC.
std::string log_file_name(std::chrono::system_clock::time_point at) {
  return "service." + format_date(std::chrono::floor<std::chrono::days>(at)) + ".jsonl";
}

std::uint64_t log_budget_bytes(const std::filesystem::path& dir, std::uint64_t ceiling) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return ceiling;
  // Total size is f_blocks * f_frsize; for example, 2,000,000 blocks of 4096 bytes give a tenth of
  // 819,200,000.
  const std::uint64_t tenth = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize / 10;
  // A file system that gives no size (0 blocks) does not make the log silent.
  return tenth == 0 ? ceiling : std::min(ceiling, tenth);
}

void prune_log_files(const std::filesystem::path& dir, std::size_t keep, std::string_view about_to_open) {
  std::vector<ServiceFile> files;
  if (!list_service_files(dir, files)) return;
  // With fewer than keep files listed, adding one more still leaves at most keep.
  if (keep == 0 || files.size() < keep) return;
  // Example: keep 14 and 16 files, none of them today's, gives remove = 3, leaving 13 plus the one
  // about to open.
  std::size_t remove = files.size() - (keep - 1);
  for (std::size_t i = 0; i < files.size() && remove > 0; ++i) {
    // However old it looks, the day's file holds the day's lines.
    if (files[i].name == about_to_open) continue;
    // The count drops before the removal, so a failed removal never makes the loop delete a newer
    // file in its place.
    --remove;
    std::error_code remove_ec;
    std::filesystem::remove(dir / files[i].name, remove_ec);
    if (remove_ec) {
      std::cerr << "log retention: cannot remove " << files[i].name << ": " << remove_ec.message() << '\n';
    }
  }
}

DailyLogFile::DailyLogFile(std::filesystem::path dir, LogClock clock, std::uint64_t budget_bytes)
    : dir_(std::move(dir)), clock_(std::move(clock)), budget_(budget_bytes) {
  // day_ and name_ are set before pruning so that today's file is spared.
  day_ = std::chrono::floor<std::chrono::days>(clock_());
  name_ = log_file_name(day_);
  prune_log_files(dir_, kept_files, name_);
  // A failed open is taken as a missing directory: it is created and the open tried once more,
  // then a second failure throws.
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
  // measure needs fd_ open, because it sizes the day file through fstat.
  measure();
}

DailyLogFile::~DailyLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

int DailyLogFile::open_day_file(std::chrono::sys_days day) {
  const auto path = dir_ / log_file_name(day);
  // O_APPEND puts every write at the end of the file, and 0600 applies only when the file is
  // created.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void DailyLogFile::measure() {
  struct stat info {};
  // If fstat fails, the day counts as empty.
  day_bytes_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  total_bytes_ = day_bytes_;
  older_.clear();
  std::vector<ServiceFile> files;
  // The listing's result is ignored, so on failure older_ holds whatever was read, possibly
  // nothing.
  list_service_files(dir_, files);
  for (auto& file : files) {
    // The open file is skipped because its size already came from fstat.
    if (file.name == name_) continue;
    total_bytes_ += file.bytes;
    older_.push_back({std::move(file.name), file.bytes});
  }
  // A budget of 0 bytes more removes old files at once when the totals already exceed the budget.
  make_room(0);
}

bool DailyLogFile::make_room(std::uint64_t bytes) {
  // The open file is never in older_, so it survives and the result can still be false.
  while (!fits(bytes) && !older_.empty()) {
    const OlderFile oldest = std::move(older_.front());
    older_.pop_front();
    std::error_code ec;
    std::filesystem::remove(dir_ / oldest.name, ec);
    if (ec) {
      // Its bytes still count; the next day's listing tries it again.
      std::cerr << "log budget: cannot remove " << oldest.name << ": " << ec.message() << '\n';
      continue;
    }
    // Subtracting at most the total keeps total_bytes_ from wrapping below zero.
    total_bytes_ -= std::min(total_bytes_, oldest.bytes);
  }
  return fits(bytes);
}

void DailyLogFile::roll() {
  const auto today = std::chrono::floor<std::chrono::days>(clock_());
  // A clock set back never returns to an earlier day's file.
  if (today <= day_) return;
  day_ = today;
  // day_ has already moved on, so a failed open below is not retried until the date changes again.
  prune_log_files(dir_, kept_files, log_file_name(today));
  const int next = open_day_file(today);
  if (next < 0) {
    std::cerr << "log rotation: cannot create " << log_file_name(today) << ": " << std::strerror(errno)
              << "; writing on into the previous file\n";
    day_bytes_ = 0;  // the new day's lines get their share all the same
    return;
  }
  // The hook gets the new descriptor while the old one is still open.
  if (on_switch_) on_switch_(next);
  ::close(fd_);
  fd_ = next;
  name_ = log_file_name(today);
  // All sizes are read again, because pruning may have removed files.
  measure();
}

std::size_t DailyLogFile::write(std::string_view lines) {
  roll();
  // A dying process's last line is the fatal signal's: what is still queued then is not written.
  if (!begin_log_write()) return count_log_lines(lines);
  const Appended appended = append_whole_lines(fd_, lines);
  end_log_write();
  // appended.bytes includes partial bytes that could not be cut back.
  day_bytes_ += appended.bytes;
  total_bytes_ += appended.bytes;
  return appended.lost;
}

}  // namespace korvel::main
