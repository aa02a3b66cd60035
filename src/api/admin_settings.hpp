#pragma once
// The settings body of the admin API and what a change of it asks for. Refusals are ApiError
// with the reply the route gives.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace korvel::api {

// The trimmed string member `key`, nothing when it is absent or not a string; 400 when the
// trimmed text is empty, longer than `max` bytes or holds a control character.
std::optional<std::string> settings_text_field(const nlohmann::json& body, std::string_view key, std::size_t max);
// Applies the members of a settings update to `config`, the settings the console may change in
// the order of the settings table; members of another JSON kind are left out, the first refused
// text ends it.
void apply_settings_body(config::Config& config, const nlohmann::json& body);
// validate_config on settings the client changed: a broken rule is its 400 with the rule's text.
void validate_changed_settings(const config::Config& changed);
// Whether the change needs a restart: a setting read only at start changed.
bool restart_required(const config::Config& live, const config::Config& changed);

}  // namespace korvel::api
