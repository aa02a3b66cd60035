#pragma once
// The settings record of one instance and its file config.json.
#include <cstdint>
#include <filesystem>
#include <string>

namespace korvel::config {

struct Config {
  std::string listen;
  std::string public_url;
  std::string database;
  std::string database_url;
  bool registration = false;
  bool backup_enabled = true;
  std::uint64_t backup_hours = 12;
  std::uint64_t backup_days = 60;
  std::uint64_t backup_max_mb = 2048;
  std::int64_t audit_days = 90;
  std::int64_t quota_mb = 75;
  std::string tls_cert;
  std::string tls_key;

  bool operator==(const Config&) const = default;
};

}  // namespace korvel::config
