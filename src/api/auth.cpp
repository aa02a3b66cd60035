// Placeholder until these routes land: answered like an unknown path.
#include "api/api_error.hpp"
#include "api/routes.hpp"

namespace korvel::api {
namespace {
Reply not_here() {
  throw ApiError(404, "接口不存在");
  co_return net::Response{};
}
}  // namespace
Reply handle_login(const StateHandle&, net::Request&, const std::string&, bool) { return not_here(); }
Reply handle_register(const StateHandle&, net::Request&, const std::string&) { return not_here(); }
Reply handle_refresh(const StateHandle&, net::Request&, const Authed&) { return not_here(); }
Reply handle_logout(const StateHandle&, net::Request&, const Authed&) { return not_here(); }
}  // namespace korvel::api
