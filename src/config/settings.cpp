/*
 * Defines the settings table as a constexpr array and checks it at compile time. Each row's
 * default must match its member's kind, only number rows may carry bounds, and only admin-editable
 * text rows may have a length. The row count must also match the ConfigField ids. settings() hands
 * the array out as a span, and every other part of the config module walks it in this order.
 */
#include "config/settings.hpp"

#include <algorithm>
#include <array>

#include "config/config_fields.hpp"

namespace korvel::config {
namespace {

// The length given to texts that the admin change does not take; rows_agree requires 0 for exactly
// those rows.
constexpr std::size_t kNoText = 0;

// The last three fields are admin, admin_text_bytes and restart. For example, listen is
// admin-editable up to 128 bytes and waits for a restart, while registration is editable and needs
// no restart.
constexpr std::array kSettings{
    Setting{"listen", &Config::listen, std::string_view("127.0.0.1:8787"), {}, true, 128, true},
    Setting{"public_url", &Config::public_url, std::string_view("http://127.0.0.1:8787"), {}, true, 2048, true},
    Setting{"database", &Config::database, std::string_view("sqlite"), {}, false, kNoText, true},
    Setting{"database_url", &Config::database_url, std::string_view(""), {}, false, kNoText, true},
    Setting{"registration", &Config::registration, false, {}, true},
    Setting{"backup_enabled", &Config::backup_enabled, true, {}, true},
    Setting{"backup_hours", &Config::backup_hours, std::uint64_t{12}, SettingRange{1, 168}, true},
    Setting{"backup_days", &Config::backup_days, std::uint64_t{60}, SettingRange{1, 3650}, true},
    Setting{"backup_max_mb", &Config::backup_max_mb, std::uint64_t{2048}, SettingRange{32, 1048576}, true},
    Setting{"audit_days", &Config::audit_days, std::int64_t{90}, SettingRange{1, 3650}, true},
    Setting{"quota_mb", &Config::quota_mb, std::int64_t{75}, SettingRange{1, 10240}, true},
    Setting{"tls_cert", &Config::tls_cert, std::string_view(""), {}, false, kNoText, true},
    Setting{"tls_key", &Config::tls_key, std::string_view(""), {}, false, kNoText, true},
};

// A row's default is of its member's kind, only numbers have bounds, and only an editable text
// has a length.
constexpr bool rows_agree() {
  return std::all_of(kSettings.begin(), kSettings.end(), [](const Setting& s) {
    // Indices follow the variant order string, bool, uint64, int64, so index 0 is text and index 2
    // or 3 is a number.
    const bool number = s.member.index() >= 2;
    const bool text = s.member.index() == 0;
    return s.initial.index() == s.member.index() && (!s.range || number) &&
           ((s.admin && text) == (s.admin_text_bytes > 0));
  });
}
static_assert(rows_agree());
// The ids name the rows by position: the last id is the last row.
static_assert(kSettings.size() == static_cast<std::size_t>(ConfigField::tls_key) + 1);

}  // namespace

std::span<const Setting> settings() { return kSettings; }

}  // namespace korvel::config
