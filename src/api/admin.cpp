// The admin API. This build has no admin routes beyond the login; every other admin path is
// answered as unknown.
#include "api/api_error.hpp"
#include "api/routes.hpp"

namespace korvel::api {

Reply dispatch_admin(const StateHandle&, net::Request&, const Authed&) {
  throw ApiError(404, "管理接口不存在");
  co_return net::Response{};
}

}  // namespace korvel::api
