#pragma once
// Several files replaced together: each is written whole under a temporary name first, and all
// are renamed into place only once the caller has decided to keep them.
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::support {

class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  // Removes every temporary file that was not put in place.
  ~StagedFiles();

  // Writes `bytes` to a new file (mode 0600) named like `target` as write_atomic names its
  // temporary files, and flushes it to disk. The directory must exist. Throws the Failure
  // with the operating system's text; nothing of the failed file is left.
  void stage(const std::filesystem::path& target, std::string_view bytes);
  // Renames the staged files to their targets in the order staged, then flushes each
  // directory, so that the new names survive a crash.
  void commit();

 private:
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> staged_;  // temporary, target
};

}  // namespace korvel::support
