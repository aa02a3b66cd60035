#pragma once
// The settings fields by id, for the config module itself and its tests; callers elsewhere go by
// the Config members.
#include <string_view>

#include "config/config.hpp"

namespace korvel::config {

// Ids of the settings table's rows, in its order (settings.cpp checks they agree).
enum class ConfigField {
  listen,
  public_url,
  database,
  database_url,
  registration,
  backup_enabled,
  backup_hours,
  backup_days,
  backup_max_mb,
  audit_days,
  quota_mb,
  tls_cert,
  tls_key,
};

// The field of a member name (byte for byte); any other name throws the unknown-field Failure
// that lists every setting's name.
ConfigField config_field_id(std::string_view key);
// Names the expected value in type refusals: "struct Config".
std::string_view config_expecting();

}  // namespace korvel::config
