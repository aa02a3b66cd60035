// The admin API: the rows behind "/admin/api/", reached only by administrators (the router
// checks the session, the role and the console's marker header before this table).
#include <array>

#include "api/api_error.hpp"
#include "api/routes.hpp"

namespace korvel::api {
namespace {

// Full paths, in match order; a row looks like
//   {"GET", "/admin/api/users", Match::exact, Guard::admin, handle_admin_users},
constexpr std::array<Route, 0> routes{};

}  // namespace

std::span<const Route> admin_routes() { return routes; }

Reply dispatch_admin(const RouteCall& call) {
  const Route* route = find_route(admin_routes(), call.request.method, call.path);
  if (!route) throw ApiError(404, "管理接口不存在");
  const RouteCall admin_call{call.state, call.request, call.client_address, call.authed, call.path,
                             call.path.substr(route->path.size())};
  co_return co_await route->handler(admin_call);
}

}  // namespace korvel::api
