#pragma once
// The settings as one table: each row says what a setting is called in config.json, which Config
// member holds it, its default, its bounds, whether the console's settings change may set it and
// whether a change waits for the next start. The file forms, the defaults, the range rule and the
// admin update all walk this table, so a new setting is a member and a row.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "config/config.hpp"

namespace korvel::config {

using SettingMember =
    std::variant<std::string Config::*, bool Config::*, std::uint64_t Config::*, std::int64_t Config::*>;
// The default, of the member's kind (a text for a string member).
using SettingDefault = std::variant<std::string_view, bool, std::uint64_t, std::int64_t>;

// Inclusive bounds of a number; a signed value below `low` counts as out of range.
struct SettingRange {
  std::uint64_t low;
  std::uint64_t high;
};

struct Setting {
  std::string_view name;
  SettingMember member;
  SettingDefault initial;
  std::optional<SettingRange> range;
  // Whether the admin settings change takes this member from its body; a text at most
  // `admin_text_bytes` long.
  bool admin = false;
  std::size_t admin_text_bytes = 0;
  // Read only at start (listener, public address, database, TLS files): a change waits for it.
  bool restart = false;
};

// Every setting, in the order of config.json.
std::span<const Setting> settings();

}  // namespace korvel::config
