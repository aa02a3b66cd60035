/*
 * Gives the fixed paths of three files inside a data directory; the config.json location comes
 * from the config module.
 */
#include "setup/instance_files.hpp"

#include "config/config.hpp"

namespace korvel::setup {

std::filesystem::path config_path(const std::filesystem::path& data_dir) { return config::config_file_path(data_dir); }
std::filesystem::path pending_path(const std::filesystem::path& data_dir) {
  return data_dir / "initialization.pending";
}
std::filesystem::path token_path(const std::filesystem::path& data_dir) { return data_dir / "setup-token.txt"; }

}  // namespace korvel::setup
