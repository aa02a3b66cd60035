#pragma once
// The parts of the admin API that stand apart from a request: query parameters, the settings
// body, the user search and path, and the checks of uploaded TLS material. They throw ApiError
// with the reply the route gives.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/http.hpp"

namespace korvel::api {

using QueryParams = std::map<std::string, std::string>;

// --- query parameters ---

// The query string of the request target, form-decoded.
QueryParams query_params(const net::Request& request);
std::optional<std::string> query_lookup(const QueryParams& query, std::string_view name);
// An optional sign and one or more ASCII digits within the signed 64-bit range; else nothing.
std::optional<std::int64_t> query_int_param(const std::optional<std::string>& text);
// "offset" clamped to 0..=1,000,000; 0 when absent or invalid.
std::int64_t list_offset(const QueryParams& query);

// --- settings ---

// The trimmed string member `key`, nothing when it is absent or not a string; 400 when the
// trimmed text is empty, longer than `max` bytes or holds a control character.
std::optional<std::string> settings_text_field(const nlohmann::json& body, std::string_view key, std::size_t max);
// Applies the members of a settings update to `config` in their fixed order; members of
// another JSON kind are left out, the first refused text ends it.
void apply_settings_body(config::Config& config, const nlohmann::json& body);
// validate_config on settings the client changed: a broken rule is its 400 with the rule's text.
void validate_changed_settings(const config::Config& changed);
// Whether the change needs a restart: the listener address or the public URL changed.
bool restart_required(const config::Config& live, const config::Config& changed);
// The settings as the status view shows them: no database URL or TLS paths, tls_configured.
nlohmann::json status_config_view(const config::Config& config);

// --- users ---

// The "q" text: cleaned to 80 characters and lower-cased.
std::optional<std::string> query_text_param(const std::optional<std::string>& text);
// Every `c` preceded by "!".
std::string escape_like(std::string_view text, char c);
// The LIKE pattern of a search text, for ESCAPE '!'.
std::string search_pattern(std::string_view q);

// The path below "/admin/api/users/": the id segment and the action segment ("" when absent).
struct UserPath {
  std::string id;
  std::string action;
};
UserPath split_user_path(std::string_view rest);

// --- TLS material ---

// The bytes of the base64 member `key` of an upload.
std::string decode_cert_upload(const nlohmann::json& body, std::string_view key);
// The chain must hold a certificate, the key file a private key, and the two must build the
// server configuration that HTTPS starts with.
void check_tls_pem(std::string_view certificate_pem, std::string_view key_pem);
// The public URL with the https scheme and no trailing "/".
std::string switch_public_url_to_https(std::string_view public_url);

}  // namespace korvel::api
