// The own account: who is logged in and how much room is used, the password, and the devices
// that hold a session.
#include "api/account.hpp"

#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/auth.hpp"
#include "api/json_reply.hpp"
#include "api/request_helpers.hpp"
#include "api/routes.hpp"
#include "api/views.hpp"
#include "domain/accounts.hpp"
#include "security/passwords.hpp"
#include "support/clock.hpp"

namespace korvel::api {

// Used by handle_account below and through the header by other routes.
boost::asio::awaitable<std::int64_t> used_bytes(const StateHandle& state, const std::string& user_id) {
  co_return co_await db::used_bytes(state->pool, user_id);
}

// The clock is read once for the query, so each listed session was unexpired at that one instant.
boost::asio::awaitable<net::Response> list_sessions(const StateHandle& state, const std::string& user_id) {
  nlohmann::json devices = nlohmann::json::array();
  const std::int64_t now = support::now_unix();
  for (const db::Session& session : co_await db::list_live_sessions(state->pool, user_id, now)) {
    devices.push_back(session_view(session));
  }
  co_return json_response(200, {{"devices", std::move(devices)}});
}

Reply handle_account(const RouteCall& call) {
  const Authed& authed = call.authed;
  const std::int64_t used = co_await used_bytes(call.state, authed.user.id);
  // The quota is read from the config on every call and converted from megabytes by
  // domain::quota_bytes.
  const std::int64_t quota_mb = (co_await call.state->config.read())->quota_mb;
  const std::int64_t quota = domain::quota_bytes(quota_mb);
  nlohmann::json reply = {
      {"device_id", authed.session.device_id},
      {"storage", {{"quota_bytes", quota}, {"used_bytes", used}}},
      {"sync_key_generation", authed.user.key_generation},
      {"user", user_view(authed.user)},
  };
  co_return json_response(200, reply);
}

Reply handle_password_change(const StateHandle& state, net::Request& request, const Authed& authed) {
  // The body is read and a password permit taken before any verifying or hashing is done.
  const auto [body, permit] = co_await read_body_then_permit(*state, request, state->limits.requests.small_json_bytes,
                                                             password_service_busy, authed.user.id);

  std::string stored = authed.user.pass;
  std::string current_password = json_text(body, "current_password");
  const bool verified = co_await security::verify_password(std::move(stored), std::move(current_password));
  // A wrong current password is answered as an expired session.
  if (!verified) throw session_expired();

  std::string new_password = json_text(body, "new_password");
  const std::string new_hash = co_await security::hash_password(std::move(new_password));

  // The new hash is computed before the write transaction opens, so the transaction stays short.
  auto tx = co_await state->pool.begin(db::BeginMode::write);
  const db::User now_stored = co_await db::bump_user_revision(tx, authed.user.id);
  // Another password change or a lock since the session check wins over this one.
  if (now_stored.pass != authed.user.pass || !domain::is(now_stored.status, domain::Status::active)) {
    throw session_expired();
  }
  co_await db::set_user_pass(tx, authed.user.id, new_hash);
  // In the same transaction as the new hash, every other session of the user is deleted; the
  // caller's session is kept.
  co_await db::delete_other_sessions(tx, authed.user.id, authed.session.id);
  co_await tx.commit();
  co_return json_response(200, {{"ok", true}});
}

Reply handle_device_list(const RouteCall& call) { co_return co_await list_sessions(call.state, call.authed.user.id); }

Reply handle_device_removal(const RouteCall& call) {
  // The session id is the rest of the route path, passed along with the caller's own user id.
  co_await db::delete_user_session(call.state->pool, call.authed.user.id, call.rest);
  co_return json_response(200, {{"ok", true}});
}

}  // namespace korvel::api
