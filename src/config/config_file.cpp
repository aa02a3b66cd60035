// config.json in the data directory: read whole, validated, and replaced only atomically.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.hpp"
#include "support/atomic_file.hpp"
#include "support/failure.hpp"

namespace korvel::config {

using support::Failure;

namespace {

std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure::last_os_error();
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw Failure::os_error(error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool names_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the directory and its missing parents with the mode 0777 less the umask; an existing
// directory is no failure, an existing file in its place is.
void make_directory_tree(const std::filesystem::path& path) {
  if (path.empty()) return;
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int error = errno;
  if (error == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    make_directory_tree(path.parent_path());
    if (::mkdir(path.c_str(), 0777) == 0) return;
    error = errno;
  }
  if (names_directory(path)) return;
  throw Failure::os_error(error);
}

}  // namespace

Config load_config(const std::filesystem::path& data_dir) {
  const std::string content = read_file(data_dir / "config.json");
  Config config = deserialize_config(content);
  validate_config(config);
  return config;
}

void save_config(const Config& config, const std::filesystem::path& data_dir) {
  validate_config(config);
  make_directory_tree(data_dir);
  if (::chmod(data_dir.c_str(), 0700) != 0) throw Failure::last_os_error();
  support::write_atomic(data_dir / "config.json", serialize_config_file(config));
}

}  // namespace korvel::config
