#pragma once
// One process per data directory. Two services on one directory would share its database, its
// setup token and its log, each undoing what the other wrote; so `run` and `restore` hold an
// advisory lock on <data_dir>/korvel-sync.pid for as long as they work there, with the holder's
// pid in the file for whoever is refused, and `init` refuses a directory that is held. The kernel drops the lock with the process,
// so a killed holder leaves no stale lock behind, only a file that the next start locks again.
// Only the holder removes the file, and a start makes sure the file it locked is still the one
// at the path, so a file removed by its holder while another start had it open locks nobody.
#include <filesystem>

namespace korvel::support {

std::filesystem::path data_dir_lock_path(const std::filesystem::path& data_dir);

class DataDirLock {
 public:
  // Creates the data directory (mode 0700) when it is missing, takes the lock and writes this
  // process's pid into the file. A directory held by another process is refused with a
  // Failure that names the directory and the holder's pid; the file is then left untouched.
  static DataDirLock acquire(const std::filesystem::path& data_dir);

  // The same refusal for a directory that another process holds, without taking it and without
  // creating anything: for a command that may run beside others of its kind but not beside a
  // service.
  static void refuse_if_held(const std::filesystem::path& data_dir);

  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  // Removes the file while the lock is still held, then lets the lock go.
  ~DataDirLock();

 private:
  DataDirLock(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  void release() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace korvel::support
