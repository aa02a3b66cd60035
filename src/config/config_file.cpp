// config.json in the data directory: read whole, validated, and replaced only atomically.
#include "config/config.hpp"
#include "support/atomic_file.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace korvel::config {

using support::Failure;

// Joins the fixed file name to the data directory; nothing is checked or created here.
std::filesystem::path config_file_path(const std::filesystem::path& data_dir) { return data_dir / "config.json"; }

// Reads the whole file, deserializes it and validates it, so a returned Config has passed
// validate_config; a failure in any of these steps propagates to the caller.
Config load_config(const std::filesystem::path& data_dir) {
  const std::string content = support::read_file(config_file_path(data_dir));
  Config config = deserialize_config(content);
  validate_config(config);
  return config;
}

// Validates before touching the disk, so a refused Config leaves the directory and the current
// file unchanged.
void save_config(const Config& config, const std::filesystem::path& data_dir) {
  validate_config(config);
  support::make_private_dir(data_dir);
  support::write_atomic(config_file_path(data_dir), serialize_config_file(config));
}

}  // namespace korvel::config
