// The JSON forms of a Config: the settings file, the compact form nested in other records, the
// free-form object of the status view, and the one reader behind all of them.
#include <variant>
#include <vector>
#include <nlohmann/json.hpp>

#include "config/config_fields.hpp"
#include "config/settings.hpp"
#include "support/failure.hpp"
#include "support/json_reader.hpp"
#include "support/json_records.hpp"
#include "support/json_writer.hpp"

namespace korvel::config {

namespace {

// The names of the settings, in the order of the table the reader and the writers walk.
const std::vector<std::string_view> kNames = [] {
  // Built once at static initialization from the settings table: position i holds the name of
  // ConfigField i, and both config_field_id and the index that decode_record reports rely on that.
  std::vector<std::string_view> names;
  for (const Setting& setting : settings()) names.push_back(setting.name);
  return names;
}();

// Every member may be absent: it then keeps its default.
const std::vector<support::RecordField> kFields = [] {
  std::vector<support::RecordField> fields;
  for (std::string_view name : kNames) fields.push_back(support::RecordField{name, true});
  return fields;
}();

// The one layout every read of a Config uses; its expecting text is also what config_expecting
// returns for type refusals.
const support::RecordLayout kLayout{
    .expecting = "struct Config",
    .fields = kFields,
    .deny_unknown_fields = true,
    .accept_sequence = true,
};

// One overload per member kind of SettingMember, so the visit in for_each_member resolves for
// every row: strings are escaped as JSON strings, bools are written as literals and numbers in
// decimal.
std::string value_text(const std::string& s) { return support::json_string(s); }
std::string value_text(bool b) { return b ? "true" : "false"; }
std::string value_text(std::uint64_t n) { return std::to_string(n); }
std::string value_text(std::int64_t n) { return std::to_string(n); }

// One overload per member kind; the member pointer's type in deserialize_config picks the matching
// reader call.
void read_value(support::JsonReader& reader, std::string& s) { s = reader.read_string(); }
void read_value(support::JsonReader& reader, bool& b) { b = reader.read_bool(); }
void read_value(support::JsonReader& reader, std::uint64_t& n) { n = reader.read_u64(); }
void read_value(support::JsonReader& reader, std::int64_t& n) { n = reader.read_i64(); }

// Each member's value as JSON text, in declaration order.
template <class Emit>
void for_each_member(const Config& c, Emit&& emit) {
  for (const Setting& setting : settings()) {
    std::visit([&](auto member) { emit(setting.name, value_text(c.*member)); }, setting.member);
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

// The same members in the same order as the file form, without whitespace, appended to `out` so
// that a caller can nest it inside a larger record.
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

// nlohmann::json keeps object keys sorted, so this object lists the members alphabetically rather
// than in table order.
nlohmann::json serialize_config(const Config& c) {
  nlohmann::json value = nlohmann::json::object();
  for (const Setting& setting : settings()) {
    std::visit([&](auto member) { value[std::string(setting.name)] = c.*member; }, setting.member);
  }
  return value;
}

// A linear search over the 13 names, and the position is the enum value. For example, "database"
// sits at position 2 and gives ConfigField::database.
ConfigField config_field_id(std::string_view key) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == key) return static_cast<ConfigField>(i);
  }
  throw support::Failure(support::unknown_field_text(key, kNames));
}

std::string_view config_expecting() { return kLayout.expecting; }

// Starts from the defaults so that absent members keep them. decode_record calls back with the
// table index of each member present, and the value is read straight into that Config member.
Config deserialize_config(support::JsonReader& reader) {
  Config config = default_config();
  support::decode_record(reader, kLayout, [&](std::size_t i) {
    std::visit([&](auto member) { read_value(reader, config.*member); }, settings()[i].member);
  });
  return config;
}

// read_whole supplies the JsonReader over `text` that the overload above consumes.
Config deserialize_config(std::string_view text) {
  return support::read_whole(text, [](support::JsonReader& reader) { return deserialize_config(reader); });
}

}  // namespace korvel::config
