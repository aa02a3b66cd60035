/*
 * Keeps a list of durably written temporary files with their targets. Commit renames them in
 * order, then flushes each distinct parent directory once. The destructor unlinks whatever is
 * still listed.
 */
#include "support/staged_files.hpp"

#include <algorithm>
#include <unistd.h>

#include "support/atomic_file.hpp"
#include "support/failure.hpp"

namespace korvel::support {

StagedFiles::~StagedFiles() {
  for (const auto& [temporary, target] : staged_) ::unlink(temporary.c_str());
}

void StagedFiles::stage(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temporary = write_durable_temporary(target, bytes);
  try {
    staged_.emplace_back(temporary, target);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

void StagedFiles::commit() {
  std::vector<std::filesystem::path> directories;
  while (!staged_.empty()) {
    // Copied rather than bound by reference, because the erase below destroys the element while
    // target is still needed.
    const auto [temporary, target] = staged_.front();
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw Failure::last_os_error();
    // Erased only after its rename succeeds, so after a failed rename the destructor removes only
    // the temporaries not yet in place.
    staged_.erase(staged_.begin());
    std::filesystem::path directory = target.parent_path();
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(std::move(directory));
    }
  }
  for (const auto& directory : directories) sync_directory(directory.empty() ? "." : directory);
}

}  // namespace korvel::support
