#pragma once
// The settings record of one instance and its file config.json.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "support/socket_addr.hpp"

namespace korvel::support {
class JsonReader;
}

namespace korvel::config {

// One member per row of the settings table (config/settings.hpp), which holds the defaults.
struct Config {
  std::string listen;
  std::string public_url;
  std::string database;
  std::string database_url;
  bool registration{};
  bool backup_enabled{};
  std::uint64_t backup_hours{};
  std::uint64_t backup_days{};
  std::uint64_t backup_max_mb{};
  std::int64_t audit_days{};
  std::int64_t quota_mb{};
  std::string tls_cert;
  std::string tls_key;

  bool operator==(const Config&) const = default;
};

// The defaults of every setting; they pass validate_config.
Config default_config();

// The PostgreSQL URL that `init` and `restore` take from the environment variable they are
// told of; unset or not valid UTF-8 is the empty text.
std::string database_url_from_env(const std::string& variable);

// The rules every Config passes before it is loaded, saved or used to create an instance; throws
// the Failure of the first rule broken (socket-address and URL parser errors as its cause).
// Returns the listen address it parsed.
support::SocketAddr validate_config(const Config& config);

// <data_dir>/config.json.
std::filesystem::path config_file_path(const std::filesystem::path& data_dir);

// Reads and validates <data_dir>/config.json. A missing file is a failure, never the defaults.
Config load_config(const std::filesystem::path& data_dir);

// Validates, creates the data directory if needed, sets its mode to 0700 and replaces
// <data_dir>/config.json atomically with the file form.
void save_config(const Config& config, const std::filesystem::path& data_dir);

// The file form: one member per line, two-space indentation, no line feed after the brace.
std::string serialize_config_file(const Config& config);
// The compact form (no whitespace), members in declaration order, as nested in other records.
std::string serialize_config_compact(const Config& config);
void append_config_compact(std::string& out, const Config& config);
// A free-form object value with the same members (written in byte-sorted key order).
nlohmann::json serialize_config(const Config& config);

// Reads one Config at the reader's position: an object of the settings' members (each at most
// once, others refused, absent ones defaulted) or an array of the values in declaration order.
Config deserialize_config(support::JsonReader& reader);
// A whole text holding one Config and nothing but whitespace after it.
Config deserialize_config(std::string_view text);

}  // namespace korvel::config
