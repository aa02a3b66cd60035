/*
 * Wraps POSIX file calls and turns their failures into Failure values that carry the system's
 * error text. It covers whole-file reads, directory trees whose last directory is set to 0700,
 * unlinks that may accept a missing file, and stat-based checks that answer false on any error.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/failure.hpp"

namespace korvel::support {

std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure::last_os_error();
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried. For other errors, errno is saved before close,
      // which may overwrite it.
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw Failure::os_error(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

namespace {

// The directory and its missing parents with the mode 0777 less the umask; an existing
// directory is no failure, an existing file in its place is (EEXIST, or ENOTDIR below a file).
void make_directory_tree(const std::filesystem::path& path) {
  if (path.empty()) return;
  // In the usual case mkdir succeeds at once. ENOENT means a parent is missing, so the parents are
  // built recursively and mkdir is tried once more.
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int error = errno;
  // The parent_path() != path test stops the recursion at the root, which is its own parent.
  if (error == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    make_directory_tree(path.parent_path());
    if (::mkdir(path.c_str(), 0777) == 0) return;
    error = errno;
  }
  // Any remaining error, EEXIST included, is ignored when a directory now stands at the path,
  // whether it was already there or was created in the meantime.
  if (support::names_directory(path)) return;
  throw Failure::os_error(error);
}

}  // namespace

void make_private_dir(const std::filesystem::path& dir) {
  make_directory_tree(dir);
  // Only the final directory gets 0700; parents created on the way keep 0777 less the umask.
  if (::chmod(dir.c_str(), 0700) != 0) throw Failure::last_os_error();
}

void remove_file(const std::filesystem::path& path, bool missing_ok) {
  if (::unlink(path.c_str()) == 0) return;
  // errno is read straight after unlink, before any other call can change it.
  if (missing_ok && errno == ENOENT) return;
  throw Failure::last_os_error();
}

bool status_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace korvel::support
