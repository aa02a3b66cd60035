#include "support/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/failure.hpp"
#include "support/files.hpp"

namespace korvel::support {
namespace {

// The pid a holder wrote, or nothing while the file is still empty or holds something else.
std::optional<long> read_holder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  ssize_t i = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9' && pid < 100'000'000; ++i) pid = pid * 10 + (text[i] - '0');
  if (i == 0 || pid <= 0) return std::nullopt;
  return pid;
}

// The holder writes its pid just after taking the lock; a start that comes in between waits a
// moment for it, so the refusal can name the process.
std::optional<long> wait_for_holder(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto pid = read_holder(fd)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

[[noreturn]] void refuse_held(int fd, const std::filesystem::path& data_dir) {
  const std::optional<long> holder = wait_for_holder(fd);
  ::close(fd);
  const std::string who = holder ? "进程 " + std::to_string(*holder) : "另一个进程";
  throw Failure("数据目录 " + data_dir.native() + " 正被" + who +
                " 使用；同一数据目录只能运行一个服务，请先停止该进程，或用 --data-dir 选择其他数据目录");
}

bool still_at_path(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void write_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    throw Failure::last_os_error();
  }
}

}  // namespace

std::filesystem::path data_dir_lock_path(const std::filesystem::path& data_dir) { return data_dir / "korvel-sync.pid"; }

DataDirLock DataDirLock::acquire(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir_lock_path(data_dir);
  const auto lock_failure = [&path](Failure cause) {
    return std::move(cause).context("failed to lock file `" + path.native() + "`");
  };
  // An existing directory keeps the mode its operator gave it.
  if (!names_directory(data_dir)) {
    try {
      make_private_dir(data_dir);
    } catch (const Failure& f) {
      throw f.context("failed to create directory `" + data_dir.native() + "`");
    }
  }
  for (int attempt = 0;; ++attempt) {
    // Not through a symbolic link: the lock is this directory's, wherever a link would lead.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw lock_failure(Failure::last_os_error());
    int locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR) locked = ::flock(fd, LOCK_EX | LOCK_NB);
    if (locked != 0) {
      if (errno == EWOULDBLOCK) refuse_held(fd, data_dir);
      const int error = errno;
      ::close(fd);
      throw lock_failure(Failure::os_error(error));
    }
    if (!still_at_path(fd, path)) {
      // Its holder removed it on the way out after this start had opened it: a new file, then.
      ::close(fd);
      if (attempt < 100) continue;
      throw lock_failure(Failure("the lock file keeps being replaced"));
    }
    DataDirLock lock(fd, path);
    try {
      write_pid(fd);
    } catch (const Failure& f) {
      throw lock_failure(f);
    }
    return lock;
  }
}

void DataDirLock::refuse_if_held(const std::filesystem::path& data_dir) {
  const int fd = ::open(data_dir_lock_path(data_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;  // no file, no holder; a file that cannot be opened is for the holder to judge
  int locked = ::flock(fd, LOCK_SH | LOCK_NB);
  while (locked != 0 && errno == EINTR) locked = ::flock(fd, LOCK_SH | LOCK_NB);
  if (locked != 0 && errno == EWOULDBLOCK) refuse_held(fd, data_dir);
  ::close(fd);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

DataDirLock::~DataDirLock() { release(); }

void DataDirLock::release() noexcept {
  if (fd_ < 0) return;
  // Removed while still held: a start that opens the file now finds it gone and makes a new one.
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace korvel::support
