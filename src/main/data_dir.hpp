#pragma once
#include <filesystem>

namespace korvel::main {

// `path` made absolute against `cwd` by text alone: "." and repeated separators go, ".." and
// symbolic links stay as written, a trailing separator stays, and a leading "//" (but not "///")
// keeps both slashes. Throws Failure for an empty path.
std::filesystem::path lexical_absolute(const std::filesystem::path& path, const std::filesystem::path& cwd);

// The same against the current working directory, which is read only for a relative path.
std::filesystem::path absolute_data_dir(const std::filesystem::path& path);

}  // namespace korvel::main
