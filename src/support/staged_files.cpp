#include "support/staged_files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "support/atomic_file.hpp"
#include "support/failure.hpp"
#include "support/random.hpp"

namespace korvel::support {
namespace {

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

}  // namespace

StagedFiles::~StagedFiles() {
  for (const auto& [temporary, target] : staged_) ::unlink(temporary.c_str());
}

void StagedFiles::stage(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temporary = atomic_temporary_path(target, new_uuid_v4());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure::last_os_error();
  try {
    try {
      write_all(fd, bytes);
      sync_file(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0 && errno != EINTR) throw Failure::last_os_error();
    staged_.emplace_back(temporary, target);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

void StagedFiles::commit() {
  std::vector<std::filesystem::path> directories;
  while (!staged_.empty()) {
    const auto [temporary, target] = staged_.front();
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw Failure::last_os_error();
    staged_.erase(staged_.begin());
    std::filesystem::path directory = target.parent_path();
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(std::move(directory));
    }
  }
  for (const auto& directory : directories) sync_directory(directory.empty() ? "." : directory);
}

}  // namespace korvel::support
