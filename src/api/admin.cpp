// The admin API: the rows behind "/admin/api/", reached only by administrators (the router
// checks the session, the role and the console's marker header before this table), and the
// restart request.
#include "api/admin_routes.hpp"
#include "api/api_error.hpp"
#include "api/request_helpers.hpp"

namespace korvel::api {
namespace {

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
// Reached only through the admin prefix row, whose guard is the one checked.
static_assert(all_guarded(routes, admin));

}  // namespace

std::span<const Route> admin_routes() { return routes; }

Reply dispatch_admin(const RouteCall& call) {
  const Route* route = find_route(admin_routes(), call.request.method, call.path);
  if (!route) throw admin_route_not_found();
  const RouteCall admin_call{call.state,  call.request, call.client_address,
                             call.authed, call.path,    call.path.substr(route->path.size())};
  co_return co_await route->handler(admin_call);
}

}  // namespace korvel::api
