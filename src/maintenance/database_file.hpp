#pragma once
// Whether the SQLite file that the service has open is still the one at its path. SQLite goes
// on working on a file that was removed or replaced under it, and what it writes there is lost
// with the process; the maintenance loop looks each pass, so that the operator hears of it
// before the next restart rather than after.
#include <filesystem>

namespace korvel::maintenance {

class DatabaseFileWatch {
 public:
  enum class State { same, removed, replaced };

  // Takes the file now at `path` as the open one. It is held by a descriptor that allows no
  // reading and writing: its inode cannot be reused for a new file at the path while the watch
  // lasts, and closing it drops none of SQLite's locks on the file.
  explicit DatabaseFileWatch(std::filesystem::path path);
  ~DatabaseFileWatch();
  DatabaseFileWatch(const DatabaseFileWatch&) = delete;
  DatabaseFileWatch& operator=(const DatabaseFileWatch&) = delete;

  // removed: the open file has no name any more, or nothing is at the path; replaced: another
  // file is at the path.
  State check() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Writes the error line "database file removed" or "database file replaced" with the path,
// when the file is not the open one.
void report_database_file(const DatabaseFileWatch& watch);

}  // namespace korvel::maintenance
