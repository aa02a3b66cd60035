// The admin API: the rows behind "/admin/api/", reached only by administrators (the router
// checks the session, the role and the console's marker header before this table), the query
// parameters its lists read, and the restart request.
#include "api/admin.hpp"

#include <algorithm>

#include "api/admin_routes.hpp"
#include "api/api_error.hpp"
#include "api/request_helpers.hpp"
#include "support/decimal.hpp"

namespace korvel::api {
namespace {

constexpr std::int64_t max_offset = 1000000;

// The service never restarts itself.
Reply handle_admin_restart(const RouteCall&) {
  throw restart_hint();
  co_return net::Response{};
}

constexpr auto exact = Match::exact;
constexpr auto prefix = Match::prefix;
using enum Guard;

// Full paths, in match order: the exact rows before the prefix row of one account.
constexpr Route routes[] = {
    {"GET", "/admin/api/status", exact, admin, handle_admin_status},
    {"PUT", "/admin/api/settings", exact, admin, handle_admin_settings},
    {"GET", "/admin/api/users", exact, admin, handle_admin_users},
    {"POST", "/admin/api/users", exact, admin, handle_admin_user_create},
    {"GET", "/admin/api/events", exact, admin, handle_admin_events},
    {"GET", "/admin/api/backups", exact, admin, handle_admin_backups},
    {"POST", "/admin/api/backups", exact, admin, handle_admin_backup_start},
    {"POST", "/admin/api/tls", exact, admin, handle_admin_tls_import},
    {"POST", "/admin/api/tls/self-signed", exact, admin, handle_admin_tls_self_signed},
    {"POST", "/admin/api/service/restart", exact, admin, handle_admin_restart},
    {any_method, "/admin/api/users/", prefix, admin, handle_admin_user_route},
};

}  // namespace

std::span<const Route> admin_routes() { return routes; }

Reply dispatch_admin(const RouteCall& call) {
  const Route* route = find_route(admin_routes(), call.request.method, call.path);
  if (!route) throw ApiError(404, "管理接口不存在");
  const RouteCall admin_call{call.state, call.request, call.client_address, call.authed, call.path,
                             call.path.substr(route->path.size())};
  co_return co_await route->handler(admin_call);
}

QueryParams query_params(const net::Request& request) {
  const auto query = request_query(request.target);
  return query ? parse_query(*query) : QueryParams{};
}

std::optional<std::string> query_lookup(const QueryParams& query, std::string_view name) {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> query_int_param(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return support::parse_decimal(*text);
}

std::int64_t list_offset(const QueryParams& query) {
  const std::int64_t value = query_int_param(query_lookup(query, "offset")).value_or(0);
  return std::clamp<std::int64_t>(value, 0, max_offset);
}

}  // namespace korvel::api
