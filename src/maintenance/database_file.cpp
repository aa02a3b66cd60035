#include "maintenance/database_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log.hpp"
#include "support/text.hpp"

namespace korvel::maintenance {

DatabaseFileWatch::DatabaseFileWatch(std::filesystem::path path) : path_(std::move(path)) {
  // O_PATH: a close of an ordinary descriptor of the file would release SQLite's locks on it.
  fd_ = ::open(path_.c_str(), O_PATH | O_CLOEXEC);
}

DatabaseFileWatch::~DatabaseFileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

DatabaseFileWatch::State DatabaseFileWatch::check() const {
  struct stat at_path {};
  if (::stat(path_.c_str(), &at_path) != 0) return State::removed;
  struct stat open {};
  // Without the open file's identity (it was gone before the watch began) only its absence tells.
  if (fd_ < 0 || ::fstat(fd_, &open) != 0) return State::same;
  if (at_path.st_dev != open.st_dev || at_path.st_ino != open.st_ino) return State::replaced;
  if (open.st_nlink == 0) return State::removed;
  return State::same;
}

void report_database_file(const DatabaseFileWatch& watch) {
  const DatabaseFileWatch::State state = watch.check();
  if (state == DatabaseFileWatch::State::same) return;
  const std::string path = support::replace_invalid_utf8_bytes(watch.path().native());
  const char* message = state == DatabaseFileWatch::State::removed ? "database file removed" : "database file replaced";
  support::log_error(support::log_target::program, message, {{"path", path}});
}

}  // namespace korvel::maintenance
