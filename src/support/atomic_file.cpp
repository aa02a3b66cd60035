/*
 * Replaces a file's content atomically and durably. write_atomic has write_durable_temporary
 * create a uniquely named temporary file beside the target, write all the bytes with write_all,
 * flush them with sync_file and close it, and then renames the temporary over the target. Any
 * failure throws a Failure built from the operating system's error and removes the temporary
 * first. sync_directory is separate and fsyncs a directory through a read-only descriptor.
 */
#include "support/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "support/failure.hpp"
#include "support/random.hpp"

namespace korvel::support {

std::filesystem::path atomic_temporary_path(const std::filesystem::path& path, std::string_view uuid) {
  std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 is kept, so ".env" becomes ".env.<uuid>.tmp", while "a.tar.gz" becomes
  // "a.tar.<uuid>.tmp".
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  name += '.';
  name += uuid;
  name += ".tmp";
  return path.parent_path() / name;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw Failure::last_os_error();
    }
    // A zero-byte write for a non-empty buffer would otherwise loop forever.
    if (written == 0) throw Failure("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw Failure::last_os_error();
  }
}

void sync_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Failure::last_os_error();
  try {
    sync_file(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

std::filesystem::path write_durable_temporary(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temporary = atomic_temporary_path(path, new_uuid_v4());
  // O_EXCL makes a name collision fail here instead of opening and overwriting an existing file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Nothing of ours exists when the creation fails, and the name may be someone else's.
  if (fd < 0) throw Failure::last_os_error();
  try {
    try {
      write_all(fd, bytes);
      sync_file(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) throw Failure::last_os_error();
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  return temporary;
}

void write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temporary = write_durable_temporary(path, bytes);
  // The temporary is in the target's own directory, so the rename stays on one filesystem and
  // replaces the target in a single step.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // The error is captured before unlink can overwrite errno.
    const Failure failure = Failure::last_os_error();
    ::unlink(temporary.c_str());
    throw failure;
  }
}

}  // namespace korvel::support
