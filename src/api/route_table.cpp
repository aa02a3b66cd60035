/*
 * Returns the first row of a route table, scanned in order, whose method and path match.
 */
#include "api/routes.hpp"

namespace korvel::api {

const Route* find_route(std::span<const Route> table, std::string_view method, std::string_view path) {
  for (const Route& route : table) {
    if (route.method != any_method && route.method != method) continue;
    // Prefix rows compare bytes only, so "/a" also takes "/ab".
    const bool matches = route.match == Match::exact ? path == route.path : path.starts_with(route.path);
    if (matches) return &route;
  }
  return nullptr;
}

}  // namespace korvel::api
