// The wrapped sync key of a user: fetched by every device, replaced under the same
// optimistic concurrency as the bundles. The server keeps it as opaque JSON in the user row.
#include <nlohmann/json.hpp>

#include "api/account_limits.hpp"
#include "api/api_error.hpp"
#include "api/events.hpp"
#include "api/generations.hpp"
#include "api/json_reply.hpp"
#include "api/request_helpers.hpp"
#include "api/routes.hpp"
#include "domain/accounts.hpp"
#include "security/validators.hpp"

namespace korvel::api {
namespace {

// Only the three members the devices need; whatever else a client sent is dropped.
std::string envelope_text(const nlohmann::json& upload) {
  nlohmann::json kept = nlohmann::json::object();
  for (const char* name : {"kdf", "nonce", "wrapped_key"}) kept[name] = upload.at(name);
  return compact_json(kept);
}

}  // namespace

Reply handle_key_fetch(const RouteCall& call) {
  const db::User& user = call.authed.user;
  check_sync_rate(call.state->sync_rate, user.id);
  if (user.envelope.empty()) throw ApiError(404, "尚未建立同步密钥", 0);
  nlohmann::json envelope = nlohmann::json::parse(user.envelope, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    throw support::Failure("stored sync key envelope of user " + user.id + " is not a JSON object");
  }
  // Asked before the envelope is sent: a device that holds this generation gets 304.
  if (auto unchanged = check_read_conditions(call.request, user.key_generation)) co_return std::move(*unchanged);
  envelope["generation"] = user.key_generation;
  co_return json_with_generation(envelope, user.key_generation);
}

Reply handle_key_store(const RouteCall& call) {
  const StateHandle& state = call.state;
  const Authed& authed = call.authed;
  check_sync_rate(state->sync_rate, authed.user.id);
  const std::int64_t named = parse_if_match(call.request);
  const nlohmann::json upload = co_await read_json_body(call.request, state->limits.requests.small_json_bytes);
  security::validate_sync_key(upload);
  const std::int64_t next = named + 1;
  auto tx = co_await state->pool.begin(db::BeginMode::write);
  const db::User fresh = co_await db::bump_user_revision(tx, authed.user.id);
  if (!domain::is(fresh.status, domain::Status::active)) throw session_expired();
  // Dropping the transaction undoes the revision bump: a refused key update leaves no trace.
  if (fresh.key_generation != named) throw version_conflict(fresh.key_generation);
  co_await db::set_sync_key(tx, fresh.id, envelope_text(upload), next);
  const db::Event event = new_event(
      {.user_id = fresh.id, .device_id = authed.session.device_id, .action = "key-update", .generation = next});
  co_await db::insert_event(tx, event);
  co_await tx.commit();
  nlohmann::json reply = {{"generation", next}, {"ok", true}};
  co_return json_with_generation(reply, next);
}

}  // namespace korvel::api
