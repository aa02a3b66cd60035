#pragma once
// The files of a data directory that first-run initialization and start-up recovery look at.
// The file operations themselves live in support/files.
#include <filesystem>

#include "support/files.hpp"

namespace korvel::setup {

std::filesystem::path config_path(const std::filesystem::path& data_dir);
std::filesystem::path pending_path(const std::filesystem::path& data_dir);
std::filesystem::path token_path(const std::filesystem::path& data_dir);

using support::is_regular;
using support::read_file;
using support::remove_file;
using support::status_readable;

// The data directory with its missing parents, then mode 0700 on the directory itself.
inline void prepare_data_dir(const std::filesystem::path& data_dir) { support::make_private_dir(data_dir); }

}  // namespace korvel::setup
