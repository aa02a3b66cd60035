// Login, registration, refresh, logout and the session check of every later request. Three
// guards stand before any password work, in this order: the attempt limiter (per address and
// per network), the body limit, then one of the four login permits, waited for a short while
// once the body is in: first in line when this address logged in to the named account lately.
// A request turned away for want of a permit made no guess and gets its attempt back. Only the
// SHA-256 of a session token is ever stored.
#include "api/auth.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/events.hpp"
#include "api/json_reply.hpp"
#include "api/request_helpers.hpp"
#include "api/routes.hpp"
#include "api/views.hpp"
#include "domain/accounts.hpp"
#include "domain/uuid.hpp"
#include "security/passwords.hpp"
#include "security/validators.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/random.hpp"

namespace korvel::api {
namespace {

constexpr std::int64_t session_seconds = 2592000;
constexpr std::int64_t admin_session_seconds = 28800;

// Made once from a random password that was thrown away; same cost parameters as every stored
// hash, so verifying against it takes as long as a real check.
constexpr std::string_view builtin_dummy_hash =
    "$argon2id$v=19$m=19456,t=2,p=1$C0xIyivvyoh0OJKEKweg$ZILGKz0JI7TODVWG4gMcKWhcAedQxsmPbRR3yC5YYzI";

// The token of the request and whether it came from the console cookie.
std::optional<std::pair<std::string, bool>> session_token(const net::Request& request) {
  if (const std::string* auth = request.header("authorization")) {
    auto text = header_text(auth);
    if (text && text->size() >= 7 && text->starts_with("Bearer ")) return std::pair{text->substr(7), false};
  }
  auto cookie = header_text(request.header("cookie"));
  if (!cookie) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    auto semi = rest.find(';');
    std::string piece = trim_white_space(rest.substr(0, semi));
    if (piece.starts_with("kradmin=")) return std::pair{piece.substr(8), true};
    if (semi == std::string_view::npos) return std::nullopt;
    rest = rest.substr(semi + 1);
  }
}

constexpr std::string_view login_busy = "登录服务忙，请稍后重试";

struct LoginGuards {
  nlohmann::json body;
  LoginPermit permit;
  AttemptKeys keys;
  std::string name_key;  // of the account the body names, "" for a registration
};

// A permit within the wait, first in line as `account` when that is given; a request turned
// away made no guess, so it gets back what it took.
boost::asio::awaitable<LoginPermit> wait_for_permit(AppState& state, std::string account, std::string_view busy,
                                                    const AttemptKeys* keys) {
  const std::string first = account;
  auto permit = co_await state.login_permits.acquire(std::move(account), state.limits.permits.login_wait);
  if (!permit) {
    if (keys) state.attempts.give_back(*keys);
    if (!first.empty()) state.attempts.give_back_account(first);
    throw ApiError(503, std::string(busy));
  }
  co_return std::move(*permit);
}

// Limiter, body, then a login permit, held by the caller until its reply is built: requests
// whose bodies never come hold none and cannot lock every login out, and only a body names the
// account whose pair with this address may go first.
boost::asio::awaitable<LoginGuards> pass_login_guards(AppState& state, net::Request& request,
                                                      const std::string& client_address, bool names_account) {
  LoginGuards guards;
  guards.keys = attempt_keys(client_address);
  if (!note_attempt(state, guards.keys)) throw too_many_attempts();
  // No permit is held here, but each waiting body still holds a connection: as a head must.
  guards.body =
      co_await read_json_body(request, state.limits.requests.small_json_bytes, {.total = state.limits.deadlines.head});
  std::string first;
  if (names_account) {
    guards.name_key = security::lower_case_key(trim_white_space(json_text(guards.body, "identifier")));
    first = state.attempts.first_in_line(guards.keys, guards.name_key, std::chrono::steady_clock::now());
  }
  guards.permit = co_await wait_for_permit(state, std::move(first), login_busy, &guards.keys);
  co_return guards;
}

}  // namespace

boost::asio::awaitable<LoginPermit> session_permit(AppState& state, const std::string& account, std::string_view busy) {
  // Named first (the co_await rule in docs/ARCHITECTURE.md).
  std::string first = state.attempts.account_first(account, std::chrono::steady_clock::now()) ? account : std::string();
  co_return co_await wait_for_permit(state, std::move(first), busy, nullptr);
}

boost::asio::awaitable<std::pair<nlohmann::json, LoginPermit>> read_body_then_permit(
    AppState& state, net::Request& request, std::size_t limit, std::string_view busy, const std::string& account) {
  nlohmann::json body = co_await read_json_body(request, limit, {.total = state.limits.deadlines.head});
  LoginPermit permit = co_await session_permit(state, account, busy);
  co_return std::pair{std::move(body), std::move(permit)};
}

boost::asio::awaitable<Authed> check_session(const StateHandle& state, const net::Request& request) {
  auto token = session_token(request);
  if (!token || token->first.size() < 32 || token->first.size() > 256) throw session_expired();
  Authed authed;
  authed.by_cookie = token->second;
  // Arguments named first (the co_await rule in docs/ARCHITECTURE.md).
  const std::string token_hash = support::sha256_hex(token->first);
  const std::int64_t now_seen = support::now_unix();
  // On the pool itself: on SQLite the reads run on a reader of this I/O context, so the check
  // waits for the writer only when it has to refresh last_seen.
  auto found = co_await db::find_live_session_and_user(state->pool, token_hash, now_seen);
  if (!found) throw session_expired();
  authed.session = std::move(found->first);
  authed.user = std::move(found->second);
  std::int64_t now = support::now_unix();
  if (authed.session.last_seen < now - 300) co_await db::touch_session(state->pool, authed.session.id, now);
  co_return authed;
}

namespace {

// `bytes` cut to its first `bits` (a multiple of 8), as "prefix/bits".
template <class Bytes, class Address>
std::string prefix_text(Bytes bytes, std::size_t bits) {
  std::fill(bytes.begin() + bits / 8, bytes.end(), 0);
  return Address(bytes).to_string() + "/" + std::to_string(bits);
}

}  // namespace

AttemptKeys attempt_keys(const std::string& client_address) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  const auto address = ip::make_address(client_address, ec);
  if (ec) return {.address = client_address};  // "local"
  if (address.is_v4() || address.to_v6().is_v4_mapped()) {
    const ip::address_v4 v4 = address.is_v4() ? address.to_v4() : ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return {.address = v4.to_string(),
            .network = prefix_text<ip::address_v4::bytes_type, ip::address_v4>(v4.to_bytes(), 24)};
  }
  // One site gets a /64 and every address in it: they count as one client. A subscriber gets a
  // /56 or a /48, and so as many /64s as it likes: those count together too.
  const auto bytes = address.to_v6().to_bytes();
  using V6 = ip::address_v6;
  return {
      .address = prefix_text<V6::bytes_type, V6>(bytes, 64),
      .network = prefix_text<V6::bytes_type, V6>(bytes, 56),
      .site = prefix_text<V6::bytes_type, V6>(bytes, 48),
  };
}

bool note_attempt(AppState& state, const AttemptKeys& keys) {
  return state.attempts.take(keys, std::chrono::steady_clock::now());
}

std::string dummy_pass_hash(const std::optional<std::string>& stored) {
  return stored ? *stored : std::string(builtin_dummy_hash);
}

bool login_refused(const std::optional<db::User>& user, bool admin_login) {
  if (!user || !domain::is(user->status, domain::Status::active)) return true;
  return admin_login && !domain::is(user->role, domain::Role::admin);
}

std::string normalize_device_id(std::string_view text) {
  std::optional<std::string> id = domain::canonical_uuid(text);
  return id ? std::move(*id) : support::new_uuid_v4();
}

std::string admin_cookie(std::string_view token, std::string_view public_url) {
  std::string cookie = "kradmin=";
  cookie += token;
  cookie += "; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800";
  if (strip_trailing_slashes(public_url).starts_with("https:")) cookie += "; Secure";
  return cookie;
}

boost::asio::awaitable<db::User> create_user(const StateHandle& state, const nlohmann::json& body, domain::Role role) {
  const std::string name = trim_white_space(json_text(body, "name"));
  const std::string email = security::lower_case_key(trim_white_space(json_text(body, "email")));
  security::validate_user_name(name);
  security::validate_email(email);
  std::string password = json_text(body, "password");
  std::string pass = co_await security::hash_password(std::move(password));

  const db::User user{
      .id = support::new_uuid_v4(),
      .name = name,
      .name_key = security::lower_case_key(name),
      .email = email,
      .pass = std::move(pass),
      .role = std::string(domain::text(role)),
      .status = std::string(domain::text(domain::Status::active)),
      .created = support::now_unix(),
  };

  bool inserting_user = false;
  try {
    auto tx = co_await state->pool.begin(db::BeginMode::write);
    inserting_user = true;
    co_await db::insert_user(tx, user);
    inserting_user = false;
    const db::Event event = new_event({.user_id = user.id, .action = "user-create"});
    co_await db::insert_event(tx, event);
    co_await tx.commit();
  } catch (const support::Failure& f) {
    // The one refusal of the insert that is the client's doing: the name or address is taken.
    if (inserting_user && f.unique_violation()) throw ApiError(409, "用户名或邮箱已经使用");
    throw;
  }
  co_return user;
}

boost::asio::awaitable<net::Response> complete_login(const StateHandle& state, const db::User& user,
                                                     const nlohmann::json& body, bool admin_login) {
  const std::string device_id = normalize_device_id(json_text(body, "device_id"));
  const std::string token = support::random_token();
  const std::int64_t now = support::now_unix();
  const db::Session session{
      .id = support::new_uuid_v4(),
      .user_id = user.id,
      .device_id = device_id,
      .device_name = clean_text(json_text(body, "device_name"), 80),
      .client_kind = admin_login ? "admin-web" : clean_text(json_text(body, "client_kind"), 40),
      .token_hash = support::sha256_hex(token),
      .created = now,
      .last_seen = now,
      .expires = now + (admin_login ? admin_session_seconds : session_seconds),
  };

  db::User current;
  const db::Event event = new_event({.user_id = user.id, .device_id = device_id, .action = "login"});
  // One job on the writer, statements and commit, so that the login permit is not held across
  // a hop to the blocking pool and back for each of them.
  std::function<void(db::Batch&)> work = [&](db::Batch& tx) {
    current = db::bump_user_revision(tx, user.id);
    // A password change, lock or demotion since the verification wins over this login.
    if (!domain::is(current.status, domain::Status::active) || current.pass != user.pass ||
        (admin_login && !domain::is(current.role, domain::Role::admin))) {
      throw session_expired();
    }
    db::delete_device_sessions(tx, user.id, device_id);
    db::insert_session(tx, session);
    db::insert_event(tx, event);
  };
  co_await state->pool.write_transaction(std::move(work));

  nlohmann::json reply = {
      {"device_id", device_id},
      {"expires_at", support::unix_to_rfc3339(session.expires)},
      {"user", user_view(current)},
  };
  if (!admin_login) reply["session_token"] = token;
  net::Response response = json_response(200, reply);
  if (admin_login) {
    const std::string public_url = (co_await state->config.read())->public_url;
    response.headers.push_back({"set-cookie", admin_cookie(token, public_url)});
  }
  co_return response;
}

Reply handle_login(const StateHandle& state, net::Request& request, const std::string& client_address,
                   bool admin_login) {
  const auto [body, permit, keys, identifier] = co_await pass_login_guards(*state, request, client_address, true);

  const std::optional<db::User> found = co_await db::find_user_by_login(state->pool, identifier);

  std::string password = json_text(body, "password");
  security::validate_password(password);
  std::string stored = dummy_pass_hash(found ? std::optional<std::string>(found->pass) : std::nullopt);
  // Named for the warning a stored hash past the cost bounds leaves.
  std::string account = found ? found->id : std::string();
  const bool verified = co_await security::verify_password(std::move(stored), std::move(password), std::move(account));
  if (verified && !login_refused(found, admin_login)) {
    net::Response reply = co_await complete_login(state, *found, body, admin_login);
    state->attempts.note_success(keys, identifier, found->id, std::chrono::steady_clock::now());
    co_return reply;
  }
  state->attempts.note_failure(keys, identifier);
  EventNote failed{.action = "login", .status = 401, .detail = "登录失败"};
  co_await record_event(state, std::move(failed));
  throw session_expired();
}

Reply handle_register(const StateHandle& state, net::Request& request, const std::string& client_address) {
  const auto [body, permit, keys, name_key] = co_await pass_login_guards(*state, request, client_address, false);
  const bool open = (co_await state->config.read())->registration;
  if (!open) throw ApiError(403, "公开注册已关闭，请联系此服务器管理员");
  const db::User user = co_await create_user(state, body, domain::Role::user);
  net::Response reply = co_await complete_login(state, user, body, false);
  state->attempts.note_success(keys, user.name_key, user.id, std::chrono::steady_clock::now());
  co_return reply;
}

Reply handle_refresh(const StateHandle& state, net::Request&, const Authed& authed) {
  // The console cookie lives 8 hours and is out of reach of scripts; renewing it here would
  // hand a script-readable 30-day token to anything running in the console page.
  if (authed.by_cookie) throw session_expired();
  const nlohmann::json device = {
      {"client_kind", authed.session.client_kind},
      {"device_id", authed.session.device_id},
      {"device_name", authed.session.device_name},
  };
  co_return co_await complete_login(state, authed.user, device, false);
}

Reply handle_logout(const RouteCall& call) {
  co_await db::delete_session(call.state->pool, call.authed.session.id);
  net::Response response = json_response(200, {{"ok", true}});
  response.headers.push_back({"set-cookie", std::string(admin_cookie_clear)});
  co_return response;
}

}  // namespace korvel::api
