#pragma once
// The file rules every layer shares. Failures carry the operating system's error text.
#include <filesystem>
#include <string>

namespace korvel::support {

// The whole file through plain read(2): a stream would read a directory as an empty file
// instead of failing.
std::string read_file(const std::filesystem::path& path);

// The directory with its missing parents, then mode 0700 on the directory itself.
void make_private_dir(const std::filesystem::path& dir);

// Removes a file; with `missing_ok` a path that is already gone counts as removed.
void remove_file(const std::filesystem::path& path, bool missing_ok = false);

// Whether the path's status can be read, following symbolic links; any error means no.
bool status_readable(const std::filesystem::path& path);
// The same, and the status says regular file (is_regular) or directory (names_directory).
bool is_regular(const std::filesystem::path& path);
bool names_directory(const std::filesystem::path& path);

}  // namespace korvel::support
