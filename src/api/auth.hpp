#pragma once
// Turning credentials into sessions: the login-attempt limiter, account creation and the
// session a login hands out. Registration and the admin user creation share create_user.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "api/app_state.hpp"
#include "db/rows.hpp"
#include "domain/accounts.hpp"
#include "net/http.hpp"

namespace korvel::api {

// True when one more login attempt under `keys` (see attempt_keys) may proceed; it is then
// counted at each of them.
bool note_attempt(AppState& state, const AttemptKeys& keys);
// The limiter's keys of a client address text. An IPv4 address (also one mapped into IPv6) as
// it is, with its /24 ("192.0.2.0/24"); an IPv6 address as its /64 prefix
// ("2001:db8:1:2::/64"), with its /56 and /48; anything else ("local") unchanged, alone.
AttemptKeys attempt_keys(const std::string& client_address);

// The hash a candidate password is checked against: the found user's, or a built-in one that
// no password matches, so that an unknown name costs the same as a wrong password.
std::string dummy_pass_hash(const std::optional<std::string>& stored);

// True unless `user` is given, active and, for the console login, an administrator.
bool login_refused(const std::optional<db::User>& user, bool admin_login);

// A UUID in hyphenated, plain-hex, braced or URN form, in either case, as lower-case
// hyphenated text; anything else becomes a new random version-4 id.
std::string normalize_device_id(std::string_view text);

// The console session cookie; "; Secure" when the public URL is https.
std::string admin_cookie(std::string_view token, std::string_view public_url);
inline constexpr std::string_view admin_cookie_clear = "kradmin=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";

using LoginPermit = LoginPermits::Permit;

// A login permit for a request of a session of `account`, which goes first while the account's
// bucket allows (see LoginAttempts::account_first); 503 `busy` when none came within the wait.
boost::asio::awaitable<LoginPermit> session_permit(AppState& state, const std::string& account, std::string_view busy);

// For routes of a session that hash with one of the login permits: the body (at most `limit`
// bytes, within the head deadline: 408 after it) read without holding one, then the permit of
// `session_permit`. A body that never comes thus holds no permit.
boost::asio::awaitable<std::pair<nlohmann::json, LoginPermit>> read_body_then_permit(
    AppState& state, net::Request& request, std::size_t limit, std::string_view busy, const std::string& account);

// Creates an active user from "name", "email" and "password" of `body`, with its
// "user-create" event, in a transaction of its own. Throws ApiError (400, 409, 500).
boost::asio::awaitable<db::User> create_user(const StateHandle& state, const nlohmann::json& body, domain::Role role);

// Opens a session for `user` on the device named by "device_id", "device_name" and
// "client_kind" of `body`, replacing that device's earlier session, and builds the login
// reply (with the console cookie when `admin_login`). Throws ApiError (401, 500).
boost::asio::awaitable<net::Response> complete_login(const StateHandle& state, const db::User& user,
                                                     const nlohmann::json& body, bool admin_login);

}  // namespace korvel::api
