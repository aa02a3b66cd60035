#pragma once
// The query parameters of the admin lists.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace korvel::api {

using QueryParams = std::map<std::string, std::string>;

// The query string of the request target, form-decoded.
QueryParams query_params(const net::Request& request);
std::optional<std::string> query_lookup(const QueryParams& query, std::string_view name);
// An optional sign and one or more ASCII digits within the signed 64-bit range; else nothing.
std::optional<std::int64_t> query_int_param(const std::optional<std::string>& text);
// "offset" clamped to 0..=1,000,000; 0 when absent or invalid.
std::int64_t list_offset(const QueryParams& query);

}  // namespace korvel::api
