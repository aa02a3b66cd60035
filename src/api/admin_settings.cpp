// PUT /admin/api/settings: the run-time settings change. The write lock of the settings is held
// from the copy to the replacement, so two changes apply one after the other and neither is lost.
#include <limits>
#include <type_traits>
#include <variant>
#include <nlohmann/json.hpp>

#include "api/admin_settings.hpp"
#include "api/api_error.hpp"
#include "api/events.hpp"
#include "api/json_reply.hpp"
#include "api/request_helpers.hpp"
#include "api/admin_routes.hpp"
#include "config/settings.hpp"
#include "support/blocking.hpp"

namespace korvel::api {
namespace {

// One fixed reply for every refused text setting, whatever rule it broke.
constexpr std::string_view settings_refused = "服务设置格式错误或过长";

// Checks byte by byte for C0 controls and DEL, and for C1 controls in their UTF-8 form; "a\tb" is
// refused for its 0x09 byte.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080..U+009F are the two bytes C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      // The i + 1 bound keeps the read inside the text; a lone trailing C2 byte is not counted.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// JSON integers from 0 up: the reader keeps those as unsigned, anything with a fraction, an
// exponent or past 64 bits as floating point.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& body, std::string_view key) {
  auto it = body.find(key);
  // Negative integers are held as signed, so "-5" is left out here while "5" is taken.
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::int64_t> signed_member(const nlohmann::json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  // An unsigned value above the signed maximum is left out rather than wrapped:
  // 9223372036854775808 gives nothing.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // Negative integers arrive here; fractions and exponents are floating point and give nothing.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

void apply_member(const nlohmann::json& body, std::string_view key, bool& field) {
  auto it = body.find(key);
  // Only JSON true or false change the field; the string "true" or the number 1 leave it as it
  // was.
  if (it != body.end() && it->is_boolean()) field = it->get<bool>();
}

void apply_member(const nlohmann::json& body, std::string_view key, std::uint64_t& field) {
  if (auto v = unsigned_member(body, key)) field = *v;
}

void apply_member(const nlohmann::json& body, std::string_view key, std::int64_t& field) {
  if (auto v = signed_member(body, key)) field = *v;
}

}  // namespace

std::optional<std::string> settings_text_field(const nlohmann::json& body, std::string_view key, std::size_t max) {
  // A body that is not an object names no text settings, so it is never refused here.
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  // Trimming comes before the checks, so "   " becomes empty and is refused rather than stored.
  std::string text = trim_white_space(it->get_ref<const std::string&>());
  // The limit counts bytes, so each multi-byte UTF-8 character uses several of them.
  if (text.empty() || text.size() > max || has_control_character(text))
    throw bad_request(std::string(settings_refused));
  return text;
}

void apply_settings_body(config::Config& config, const nlohmann::json& body) {
  for (const config::Setting& setting : config::settings()) {
    // Settings without the admin flag are never changed, whatever the body holds.
    if (!setting.admin) continue;
    std::visit(
        [&](auto member) {
          // The member pointer's field type picks the path: string fields go through the text
          // checks, the rest through apply_member.
          auto& field = config.*member;
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
            if (auto text = settings_text_field(body, setting.name, setting.admin_text_bytes)) field = std::move(*text);
          } else if (body.is_object()) {
            apply_member(body, setting.name, field);
          }
        },
        setting.member);
  }
}

void validate_changed_settings(const config::Config& changed) {
  try {
    config::validate_config(changed);
  } catch (const support::Failure& f) {
    // The settings rules are input rules here: their messages are the client's answer.
    throw bad_request(f);
  }
}

bool restart_required(const config::Config& live, const config::Config& changed) {
  for (const config::Setting& setting : config::settings()) {
    if (!setting.restart) continue;
    // Compares only the settings flagged for restart and stops at the first one that differs.
    const bool differs = std::visit([&](auto member) { return live.*member != changed.*member; }, setting.member);
    if (differs) return true;
  }
  return false;
}

Reply handle_admin_settings(const RouteCall& call) {
  const StateHandle& state = call.state;
  // The body is capped at the small JSON limit before any setting is read.
  const nlohmann::json body = co_await read_json_body(call.request, state->limits.requests.small_json_bytes);
  bool restart = false;
  {
    // The write lock spans the copy, the checks, the save and the replacement; a refusal or failed
    // save before the replacement leaves the live settings unchanged.
    auto live = co_await state->config.write();
    config::Config changed = *live;
    // Changes go into a copy, so a refused text part-way through leaves no partial update live.
    apply_settings_body(changed, body);
    validate_changed_settings(changed);
    restart = restart_required(*live, changed);
    // The lambda holds `changed` by reference, which stays valid because the save is awaited
    // before `changed` is moved.
    auto save = [&changed, dir = state->data_dir] { config::save_config(changed, dir); };
    co_await support::run_blocking(save);
    *live = std::move(changed);
  }
  // The event is recorded after the lock is released, so writing it does not hold up other
  // settings changes.
  EventNote changed_note{
      .user_id = call.authed.user.id, .device_id = call.authed.session.device_id, .action = "settings-update"};
  co_await record_event(state, std::move(changed_note));
  const auto restart_member = body.is_object() ? body.find("restart") : body.end();
  // A restart counts as asked only when the member equals JSON true.
  const bool asked = restart_member != body.end() && *restart_member == true;
  // The restart hint is thrown only when it is both asked and needed; asked but not needed yields
  // a plain 200 with restart_required false.
  if (asked && restart) throw restart_hint();
  co_return json_response(200, {{"ok", true}, {"restart_required", restart}, {"restart_scheduled", false}});
}

}  // namespace korvel::api
