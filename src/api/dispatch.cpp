// The one router of the service. Paths are matched by exact bytes in a fixed order: the order
// decides which refusal a request sees first (origin, then session, then admin rights, then 404).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/json_reply.hpp"
#include "api/pipeline.hpp"
#include "api/request_helpers.hpp"
#include "api/routes.hpp"
#include "assets/assets.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"

namespace korvel::api {
namespace {

constexpr std::string_view version = "0.1.0";
constexpr std::string_view official_api = "https://sync.korvel.app/api/v1";

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

std::optional<net::Response> static_file(std::string_view path) {
  std::string_view asset;
  std::string_view type;
  if (path == "/" || path == "/admin" || path == "/admin/") {
    asset = "/index.html";
    type = "text/html; charset=utf-8";
  } else if (path == "/app.js") {
    asset = "/app.js";
    type = "text/javascript; charset=utf-8";
  } else if (path == "/app.css") {
    asset = "/app.css";
    type = "text/css; charset=utf-8";
  } else {
    return std::nullopt;
  }
  auto bytes = assets::find(asset);
  if (!bytes) return std::nullopt;
  net::Response r;
  r.headers.push_back({"content-type", std::string(type)});
  r.body = std::string(*bytes);
  return r;
}

boost::asio::awaitable<net::Response> health(const StateHandle& state) {
  try {
    co_await state->pool.execute("SELECT 1");
  } catch (const support::Failure& f) {
    throw internal_error(f);
  }
  co_return json_response(200, {{"status", "ok"}, {"version", version}});
}

boost::asio::awaitable<net::Response> server_info(const StateHandle& state) {
  const config::Config config = co_await state->config.copy();
  const bool registration = config.registration;
  co_return json_response(200, {{"initialized", true},
                                {"name", "Korvel自建同步服务"},
                                {"official_api", official_api},
                                {"registration", registration},
                                {"version", version}});
}

// The token of the request and whether it came from the console cookie.
std::optional<std::pair<std::string, bool>> session_token(const net::Request& request) {
  if (const std::string* auth = request.header("authorization")) {
    auto text = header_text(auth);
    if (text && text->size() >= 7 && starts_with(*text, "Bearer ")) return std::pair{text->substr(7), false};
  }
  auto cookie = header_text(request.header("cookie"));
  if (!cookie) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    auto semi = rest.find(';');
    std::string piece = trim_white_space(rest.substr(0, semi));
    if (starts_with(piece, "kradmin=")) return std::pair{piece.substr(8), true};
    if (semi == std::string_view::npos) return std::nullopt;
    rest = rest.substr(semi + 1);
  }
}

}  // namespace

boost::asio::awaitable<Authed> check_session(const StateHandle& state, const net::Request& request) {
  auto token = session_token(request);
  if (!token || token->first.size() < 32 || token->first.size() > 256) throw session_expired();
  Authed authed;
  authed.by_cookie = token->second;
  try {
    // Arguments named first: g++ 12 may destroy class temporaries in a co_await operand twice.
    const std::string token_hash = support::sha256_hex(token->first);
    const std::int64_t now_seen = support::now_unix();
    // One connection for the whole check: every request passes here, and each acquisition
    // costs a ping and a wait in line for the pool's one SQLite connection.
    auto conn = co_await state->pool.acquire();
    auto row = co_await conn.fetch_optional("SELECT * FROM kr_sessions WHERE token_hash=$1 AND expires>$2", token_hash,
                                            now_seen);
    if (!row) throw session_expired();
    authed.session = db::session_from_row(*row);
    auto user_row =
        co_await conn.fetch_optional("SELECT * FROM kr_users WHERE id=$1 AND status='active'", authed.session.user_id);
    if (!user_row) throw session_expired();
    authed.user = db::user_from_row(*user_row);
    std::int64_t now = support::now_unix();
    if (authed.session.last_seen < now - 300) {
      co_await conn.execute("UPDATE kr_sessions SET last_seen=$1 WHERE id=$2", now, authed.session.id);
    }
  } catch (const support::Failure& f) {
    throw internal_error(f);
  }
  co_return authed;
}

boost::asio::awaitable<net::Response> dispatch(const StateHandle& state, net::Request& request,
                                               std::string client_address) {
  const std::string path = request_path(request.target);
  const std::string& method = request.method;

  if (method == "GET") {
    if (auto file = static_file(path)) co_return std::move(*file);
    if (path == "/healthz") co_return co_await health(state);
    if (path == "/api/v1/server") co_return co_await server_info(state);
  }
  if (method != "GET" && method != "HEAD") {
    const config::Config config = co_await state->config.copy();
    const std::string public_url = strip_trailing_slashes(config.public_url);
    if (!check_same_origin(request, public_url)) throw ApiError(403, "请求来源不匹配当前页面地址");
  }

  if (method == "POST") {
    if (path == "/api/v1/auth/login") co_return co_await handle_login(state, request, client_address, false);
    if (path == "/api/v1/auth/register") co_return co_await handle_register(state, request, client_address);
    if (path == "/admin/api/login") co_return co_await handle_login(state, request, client_address, true);
  }

  const Authed authed = co_await check_session(state, request);

  if (path.size() >= 11 && starts_with(path, "/admin/api/")) {
    if (authed.user.role != "admin") throw ApiError(403, "需要管理员权限");
    if (method != "GET" && header_text(request.header("x-korvel-admin")) != std::optional<std::string>("1")) {
      throw ApiError(403, "管理请求缺少同源校验标记");
    }
    co_return co_await dispatch_admin(state, request, authed);
  }
  if (method == "GET") {
    if (path == "/api/v1/account") co_return co_await handle_account(state, authed);
    if (path == "/api/v1/account/devices") co_return co_await handle_device_list(state, authed);
  }
  if (method == "POST") {
    if (path == "/api/v1/auth/logout") co_return co_await handle_logout(state, request, authed);
    if (path == "/api/v1/auth/refresh") co_return co_await handle_refresh(state, request, authed);
    if (path == "/api/v1/account/password") co_return co_await handle_password_change(state, request, authed);
  }
  constexpr std::string_view devices_prefix = "/api/v1/account/devices/";
  constexpr std::string_view bundles_prefix = "/api/v1/sync/bundles/";
  if (method == "DELETE" && starts_with(path, devices_prefix)) {
    std::string session_id = path.substr(devices_prefix.size());
    co_return co_await handle_device_removal(state, authed, std::move(session_id));
  }
  if (path == "/api/v1/sync/key-envelope") {
    if (method == "GET") co_return co_await handle_key_fetch(state, authed);
    if (method == "PUT") co_return co_await handle_key_store(state, request, authed);
  }
  if (starts_with(path, bundles_prefix)) {
    std::string namespace_ = path.substr(bundles_prefix.size());
    co_return co_await handle_bundle(state, authed, std::move(namespace_), request, client_address);
  }
  throw ApiError(404, "接口不存在");
}

}  // namespace korvel::api
