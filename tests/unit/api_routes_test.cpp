#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/routes.hpp"

using namespace korvel::api;

namespace {

Reply first(const RouteCall&) { co_return korvel::net::Response{}; }
Reply second(const RouteCall&) { co_return korvel::net::Response{}; }

// Which row a request lands on, as "index guard", or "" for none.
std::string landing(std::span<const Route> table, std::string_view method, std::string_view path) {
  const Route* route = find_route(table, method, path);
  if (!route) return "";
  return std::to_string(route - table.data()) + " " + std::to_string(static_cast<int>(route->guard));
}

}  // namespace

TEST(FindRoute, FirstMatchingRowWinsByMethodAndPath) {
  const Route table[] = {
      {"POST", "/a/login", Match::exact, Guard::origin, first},
      {any_method, "/a/", Match::prefix, Guard::admin, second},
      {"GET", "/a", Match::exact, Guard::none, first},
      {"DELETE", "/items/", Match::prefix, Guard::session, second},
  };
  struct Case {
    const char* method;
    const char* path;
    const char* row;
  };
  const Case cases[] = {
      {"POST", "/a/login", "0 1"},
      {"GET", "/a/login", "1 3"},  // another method falls through to the prefix row
      {"PUT", "/a/", "1 3"},       // a prefix matches itself
      {"GET", "/a", "2 0"},        // the prefix "/a/" does not match "/a"
      {"HEAD", "/a", ""},          // methods are compared exactly
      {"DELETE", "/items/x/y", "3 2"},
      {"delete", "/items/x", ""},
      {"DELETE", "/items", ""},
      {"GET", "/A/login", ""},  // paths are compared byte for byte
      {"GET", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(landing(table, c.method, c.path), c.row) << c.method << " " << c.path;
}

// The order of the service's rows decides which refusal a request sees first; these pin the
// guard each kind of request is answered under.
TEST(ApiRoutes, EachRequestMeetsItsGuard) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<Guard> guard;  // nullopt: no row, answered 404 after the session check
  };
  const Case cases[] = {
      {"GET", "/", Guard::none},
      {"GET", "/admin/", Guard::none},
      {"GET", "/healthz", Guard::none},
      {"HEAD", "/healthz", std::nullopt},
      {"POST", "/api/v1/auth/login", Guard::origin},
      {"POST", "/admin/api/login", Guard::origin},
      {"GET", "/admin/api/login", Guard::admin},
      {"DELETE", "/admin/api/users/x", Guard::admin},
      {"GET", "/api/v1/account", Guard::session},
      {"DELETE", "/api/v1/account/devices/abc", Guard::session},
      {"GET", "/api/v1/account/devices/abc", std::nullopt},
      {"PATCH", "/api/v1/sync/bundles/skins", Guard::session},
      {"DELETE", "/api/v1/sync/key-envelope", std::nullopt},
      {"GET", "/api/v1/unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    const Route* route = find_route(api_routes(), c.method, c.path);
    ASSERT_EQ(route != nullptr, c.guard.has_value()) << c.method << " " << c.path;
    if (route) {
      EXPECT_EQ(route->guard, *c.guard) << c.method << " " << c.path;
    }
  }
}
