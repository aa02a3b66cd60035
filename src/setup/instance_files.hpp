#pragma once
// The files of a data directory that first-run initialization and start-up recovery look at,
// and the few file operations they share. Failures carry the operating system's error text.
#include <filesystem>
#include <string>

namespace korvel::setup {

std::filesystem::path config_path(const std::filesystem::path& data_dir);
std::filesystem::path pending_path(const std::filesystem::path& data_dir);
std::filesystem::path token_path(const std::filesystem::path& data_dir);

// Whether the path's status can be read, following symbolic links; any error means no.
bool status_readable(const std::filesystem::path& path);
// Whether the path's status can be read, following symbolic links, and says regular file.
bool is_regular(const std::filesystem::path& path);

// The data directory with its missing parents, then mode 0700 on the directory itself.
void prepare_data_dir(const std::filesystem::path& data_dir);

std::string read_file(const std::filesystem::path& path);

// Removes a file; with `missing_ok` a path that is already gone counts as removed.
void remove_file(const std::filesystem::path& path, bool missing_ok = false);

}  // namespace korvel::setup
