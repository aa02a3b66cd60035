// docs/API.md names every route of the route tables: a row added to a table without its entry
// in the client API reference fails here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/admin_routes.hpp"
#include "api/routes.hpp"

using namespace korvel::api;

namespace {

std::string reference_text() {
  std::string path;
  if (const char* source = std::getenv("KORVEL_SOURCE_DIR")) {
    path = std::string(source) + "/docs/API.md";
  } else {
    const std::string here = __FILE__;
    path = here.substr(0, here.rfind("/tests/")) + "/docs/API.md";
  }
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The forms a row is named by in a route heading: "`METHOD /path`" for an exact path, with the
// closing backtick so that a longer path does not stand for it, and "`METHOD /prefix{" for a
// prefix, whose rest the reference names as a placeholder. A row of any method is named by
// one of the methods it serves.
std::vector<std::string> names_of(const Route& route, const std::string& path) {
  std::vector<std::string> methods;
  if (route.method == any_method) {
    methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
  } else {
    methods = {std::string(route.method)};
  }
  std::vector<std::string> names;
  for (const auto& method : methods) {
    names.push_back("`" + method + " " + path + (route.match == Match::prefix ? "{" : "`"));
  }
  return names;
}

// Rows whose handler only hands the request on to a further table are checked through that one.
bool hands_on(const Route& route) {
  return route.handler == &dispatch_admin || route.handler == &handle_admin_user_route;
}

// The first name of every row that the reference does not name.
std::vector<std::string> missing_names(const std::string& reference) {
  std::vector<std::string> missing;
  auto check = [&](const Route& route, const std::string& path) {
    const std::vector<std::string> names = names_of(route, path);
    for (const auto& name : names) {
      if (reference.find(name) != std::string::npos) return;
    }
    missing.push_back(names.front());
  };
  for (const Route& route : api_routes()) {
    if (!hands_on(route)) check(route, std::string(route.path));
  }
  for (const Route& route : admin_routes()) {
    if (!hands_on(route)) check(route, std::string(route.path));
  }
  for (const Route& route : admin_account_routes()) {
    check(route, "/admin/api/users/{id}" + (route.path.empty() ? std::string() : "/" + std::string(route.path)));
  }
  return missing;
}

}  // namespace

TEST(ApiReference, NamesEveryRouteOfTheRouteTables) {
  const std::string reference = reference_text();
  ASSERT_FALSE(reference.empty()) << "docs/API.md not found";
  EXPECT_EQ(missing_names(reference), std::vector<std::string>{});
}

TEST(ApiReference, ARouteWithoutItsHeadingIsReported) {
  std::string reference = reference_text();
  // Every mention of one exact route and one of an account action goes; a longer path that
  // begins with the same bytes must not stand in for the exact one.
  for (const std::string gone : {"`GET /api/v1/account`", "`POST /admin/api/users/{id}/revoke`"}) {
    for (auto at = reference.find(gone); at != std::string::npos; at = reference.find(gone))
      reference.erase(at, gone.size());
  }
  ASSERT_NE(reference.find("`GET /api/v1/account/devices`"), std::string::npos);
  EXPECT_EQ(missing_names(reference),
            (std::vector<std::string>{"`GET /api/v1/account`", "`POST /admin/api/users/{id}/revoke`"}));
}
