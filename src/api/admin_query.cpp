// The query parameters of the admin lists.
#include "api/admin_query.hpp"

#include <algorithm>

#include "api/request_helpers.hpp"
#include "support/decimal.hpp"

namespace korvel::api {
namespace {

// The upper bound of a list offset: "offset=5000000" gives 1,000,000 and "offset=-3" gives 0.
constexpr std::int64_t max_offset = 1000000;

}  // namespace

QueryParams query_params(const net::Request& request) {
  // A target without a query string yields an empty map, so every lookup then misses.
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
  // A missing, non-numeric or out-of-range "offset" becomes 0 before the clamp.
  const std::int64_t value = query_int_param(query_lookup(query, "offset")).value_or(0);
  return std::clamp<std::int64_t>(value, 0, max_offset);
}

}  // namespace korvel::api
