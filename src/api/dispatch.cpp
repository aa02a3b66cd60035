// The one router of the service: an ordered table of rows, first match wins. The guards run
// in a fixed order whatever the row (origin, then session, then admin rights), and an unknown
// path passes the origin and session checks before its 404, so a stranger learns nothing of
// which paths exist.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/json_reply.hpp"
#include "api/pipeline.hpp"
#include "api/request_helpers.hpp"
#include "api/routes.hpp"
#include "assets/assets.hpp"
#include "domain/accounts.hpp"

namespace korvel::api {
namespace {

// Reported both by the health check and in each server-info body.
constexpr std::string_view version = "0.1.0";
constexpr std::string_view official_api = "https://sync.korvel.app/api/v1";

// Looks the named asset up and copies its bytes into a fresh response with the given content type;
// when the lookup yields nothing it throws route_not_found, so a missing asset answers like an
// unknown path.
Reply asset(std::string_view name, std::string_view type) {
  auto bytes = assets::find(name);
  if (!bytes) throw route_not_found();
  net::Response r;
  r.headers.push_back({"content-type", std::string(type)});
  r.body = std::string(*bytes);
  co_return r;
}

// The rows for "/", "/admin" and "/admin/" all use page, so each of them serves the same document.
Reply page(const RouteCall&) { return asset("/index.html", "text/html; charset=utf-8"); }
Reply script(const RouteCall&) { return asset("/app.js", "text/javascript; charset=utf-8"); }
Reply style(const RouteCall&) { return asset("/app.css", "text/css; charset=utf-8"); }

// The ping is awaited first, so a database that fails it throws before the 200 is built, and the
// pipeline turns that into an error reply.
Reply health(const RouteCall& call) {
  co_await db::ping(call.state->pool);
  co_return json_response(200, {{"status", "ok"}, {"version", version}});
}

// The reply differs only in one setting, so both forms are written once.
const std::string& server_info_body(bool registration) {
  // Both bodies are built once, on the first call, and each call returns a reference into this
  // static array: index 0 has registration false, index 1 true.
  static const std::string bodies[2] = {
      compact_json({{"initialized", true},
                    {"name", "Korvel自建同步服务"},
                    {"official_api", official_api},
                    {"registration", false},
                    {"version", version}}),
      compact_json({{"initialized", true},
                    {"name", "Korvel自建同步服务"},
                    {"official_api", official_api},
                    {"registration", true},
                    {"version", version}}),
  };
  return bodies[registration ? 1 : 0];
}

Reply server_info(const RouteCall& call) {
  bool registration = false;
  {
    const auto config = co_await call.state->config.read();
    registration = config->registration;
  }
  net::Response r;
  r.headers.push_back({"content-type", "application/json"});
  r.body = server_info_body(registration);
  co_return r;
}

// The handlers whose own signature other callers share.
Reply login(const RouteCall& c) { return handle_login(c.state, c.request, c.client_address, false); }
Reply admin_login(const RouteCall& c) { return handle_login(c.state, c.request, c.client_address, true); }
Reply register_account(const RouteCall& c) { return handle_register(c.state, c.request, c.client_address); }
Reply refresh(const RouteCall& c) { return handle_refresh(c.state, c.request, c.authed); }
Reply password_change(const RouteCall& c) { return handle_password_change(c.state, c.request, c.authed); }

constexpr auto exact = Match::exact;
constexpr auto prefix = Match::prefix;
using enum Guard;

// dispatch compares guards by their order, so an origin row checks origin only, a session row
// origin and session, and an admin row all three; the exact admin login row sits before the
// "/admin/api/" prefix row, so it needs no session.
constexpr Route routes[] = {
    {"GET", "/", exact, none, page},
    {"GET", "/admin", exact, none, page},
    {"GET", "/admin/", exact, none, page},
    {"GET", "/app.js", exact, none, script},
    {"GET", "/app.css", exact, none, style},
    {"GET", "/healthz", exact, none, health},
    {"GET", "/api/v1/server", exact, none, server_info},
    {"POST", "/api/v1/auth/login", exact, origin, login},
    {"POST", "/api/v1/auth/register", exact, origin, register_account},
    {"POST", "/admin/api/login", exact, origin, admin_login},
    {any_method, "/admin/api/", prefix, admin, dispatch_admin},
    {"GET", "/api/v1/account", exact, session, handle_account},
    {"GET", "/api/v1/account/devices", exact, session, handle_device_list},
    {"POST", "/api/v1/auth/logout", exact, session, handle_logout},
    {"POST", "/api/v1/auth/refresh", exact, session, refresh},
    {"POST", "/api/v1/account/password", exact, session, password_change},
    {"DELETE", "/api/v1/account/devices/", prefix, session, handle_device_removal},
    {"GET", "/api/v1/sync/key-envelope", exact, session, handle_key_fetch},
    {"PUT", "/api/v1/sync/key-envelope", exact, session, handle_key_store},
    {any_method, "/api/v1/sync/bundles/", prefix, session, handle_bundle},
};

// GET and HEAD pass untouched; any other method is checked against a copy of the configured public
// URL, with its trailing slashes removed first.
boost::asio::awaitable<void> check_origin(const StateHandle& state, const net::Request& request) {
  if (request.method == "GET" || request.method == "HEAD") co_return;
  const config::Config config = co_await state->config.copy();
  const std::string public_url = strip_trailing_slashes(config.public_url);
  if (!check_same_origin(request, public_url)) throw ApiError(403, "请求来源不匹配当前页面地址");
}

void check_admin(const net::Request& request, const Authed& authed) {
  if (!domain::is(authed.user.role, domain::Role::admin)) throw ApiError(403, "需要管理员权限");
  // Past GET, every method, HEAD included, must also carry x-korvel-admin whose text is exactly 1,
  // else 403.
  if (request.method != "GET" && header_text(request.header("x-korvel-admin")) != std::optional<std::string>("1")) {
    throw ApiError(403, "管理请求缺少同源校验标记");
  }
}

}  // namespace

std::span<const Route> api_routes() { return routes; }

boost::asio::awaitable<net::Response> dispatch(const StateHandle& state, net::Request& request,
                                               std::string client_address) {
  const std::string& path = request.path();
  const Route* route = find_route(routes, request.method, path);
  // An unmatched path is treated as a session row: a POST to an unknown path passes the origin
  // check, then the session check, and only then gets its 404. The admin check reads authed, so
  // the session check must come first.
  const Guard guard = route ? route->guard : session;
  Authed authed;
  if (guard >= origin) co_await check_origin(state, request);
  if (guard >= session) authed = co_await check_session(state, request);
  if (guard >= admin) check_admin(request, authed);
  if (!route) throw route_not_found();
  // For a prefix row, rest is what follows the row's path, so "/api/v1/sync/bundles/abc" gives
  // "abc"; an exact row cuts at the path's own length and gets an empty view.
  const std::string_view rest =
      std::string_view(path).substr(route->match == prefix ? route->path.size() : path.size());
  const RouteCall call{state, request, client_address, authed, path, rest};
  // Awaiting here, rather than handing the awaitable back, keeps the local call alive while the
  // handler reads it by reference.
  co_return co_await route->handler(call);
}

}  // namespace korvel::api
