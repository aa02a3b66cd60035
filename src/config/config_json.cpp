// The JSON forms of a Config: the settings file, the compact form nested in other records, the
// free-form object of the status view, and the one reader behind all of them.
#include <array>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "support/failure.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace korvel::config {

namespace {

constexpr std::array<std::string_view, 13> kNames = {
    "listen",        "public_url",  "database",   "database_url", "registration", "backup_enabled", "backup_hours",
    "backup_days",   "backup_max_mb", "audit_days", "quota_mb",     "tls_cert",     "tls_key",
};

// Every member may be absent: it then keeps its default.
constexpr std::array<support::RecordField, 13> kFields = [] {
  std::array<support::RecordField, 13> fields{};
  for (std::size_t i = 0; i < kNames.size(); ++i) fields[i] = support::RecordField{kNames[i], true};
  return fields;
}();

constexpr support::RecordLayout kLayout{
    .expecting = "struct Config",
    .fields = kFields,
    .deny_unknown_fields = true,
    .accept_sequence = true,
};

// Each member's value as JSON text, in declaration order.
template <class Emit>
void for_each_member(const Config& c, Emit&& emit) {
  const auto text = [](const std::string& s) { return support::json_string(s); };
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  emit(kNames[0], text(c.listen));
  emit(kNames[1], text(c.public_url));
  emit(kNames[2], text(c.database));
  emit(kNames[3], text(c.database_url));
  emit(kNames[4], flag(c.registration));
  emit(kNames[5], flag(c.backup_enabled));
  emit(kNames[6], std::to_string(c.backup_hours));
  emit(kNames[7], std::to_string(c.backup_days));
  emit(kNames[8], std::to_string(c.backup_max_mb));
  emit(kNames[9], std::to_string(c.audit_days));
  emit(kNames[10], std::to_string(c.quota_mb));
  emit(kNames[11], text(c.tls_cert));
  emit(kNames[12], text(c.tls_key));
}

void read_field(support::JsonReader& reader, Config& c, ConfigField field) {
  switch (field) {
    case ConfigField::listen: c.listen = reader.read_string(); break;
    case ConfigField::public_url: c.public_url = reader.read_string(); break;
    case ConfigField::database: c.database = reader.read_string(); break;
    case ConfigField::database_url: c.database_url = reader.read_string(); break;
    case ConfigField::registration: c.registration = reader.read_bool(); break;
    case ConfigField::backup_enabled: c.backup_enabled = reader.read_bool(); break;
    case ConfigField::backup_hours: c.backup_hours = reader.read_u64(); break;
    case ConfigField::backup_days: c.backup_days = reader.read_u64(); break;
    case ConfigField::backup_max_mb: c.backup_max_mb = reader.read_u64(); break;
    case ConfigField::audit_days: c.audit_days = reader.read_i64(); break;
    case ConfigField::quota_mb: c.quota_mb = reader.read_i64(); break;
    case ConfigField::tls_cert: c.tls_cert = reader.read_string(); break;
    case ConfigField::tls_key: c.tls_key = reader.read_string(); break;
  }
}

}  // namespace

std::string serialize_config_file(const Config& config) {
  std::string out = "{\n";
  bool first = true;
  for_each_member(config, [&](std::string_view key, const std::string& value) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    support::append_json_string(out, key);
    out += ": ";
    out += value;
  });
  out += "\n}";
  return out;
}

void append_config_compact(std::string& out, const Config& config) {
  out += '{';
  bool first = true;
  for_each_member(config, [&](std::string_view key, const std::string& value) {
    if (!first) out += ',';
    first = false;
    support::append_json_string(out, key);
    out += ':';
    out += value;
  });
  out += '}';
}

std::string serialize_config_compact(const Config& config) {
  std::string out;
  append_config_compact(out, config);
  return out;
}

nlohmann::json serialize_config(const Config& c) {
  nlohmann::json value = nlohmann::json::object();
  value["listen"] = c.listen;
  value["public_url"] = c.public_url;
  value["database"] = c.database;
  value["database_url"] = c.database_url;
  value["registration"] = c.registration;
  value["backup_enabled"] = c.backup_enabled;
  value["backup_hours"] = c.backup_hours;
  value["backup_days"] = c.backup_days;
  value["backup_max_mb"] = c.backup_max_mb;
  value["audit_days"] = c.audit_days;
  value["quota_mb"] = c.quota_mb;
  value["tls_cert"] = c.tls_cert;
  value["tls_key"] = c.tls_key;
  return value;
}

ConfigField config_field_id(std::string_view key) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == key) return static_cast<ConfigField>(i);
  }
  throw support::Failure(support::unknown_field_text(key, kNames));
}

std::string_view config_expecting() { return kLayout.expecting; }

Config deserialize_config(support::JsonReader& reader) {
  Config config = default_config();
  support::decode_record(reader, kLayout,
                         [&](std::size_t i) { read_field(reader, config, static_cast<ConfigField>(i)); });
  return config;
}

Config deserialize_config(std::string_view text) {
  return support::read_whole(text, [](support::JsonReader& reader) { return deserialize_config(reader); });
}

}  // namespace korvel::config
