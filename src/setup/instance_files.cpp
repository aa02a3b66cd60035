#include "setup/instance_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/failure.hpp"

namespace korvel::setup {

std::filesystem::path config_path(const std::filesystem::path& data_dir) { return data_dir / "config.json"; }
std::filesystem::path pending_path(const std::filesystem::path& data_dir) {
  return data_dir / "initialization.pending";
}
std::filesystem::path token_path(const std::filesystem::path& data_dir) { return data_dir / "setup-token.txt"; }

bool status_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void prepare_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) throw support::Failure::os_error(ec.value());
  if (::chmod(data_dir.c_str(), 0700) != 0) throw support::Failure::last_os_error();
}

std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw support::Failure::last_os_error();
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw support::Failure::os_error(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void remove_file(const std::filesystem::path& path, bool missing_ok) {
  if (::unlink(path.c_str()) == 0) return;
  if (missing_ok && errno == ENOENT) return;
  throw support::Failure::last_os_error();
}

}  // namespace korvel::setup
