#include "api/generations.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/json_reply.hpp"
#include "api/request_helpers.hpp"
#include "support/decimal.hpp"

namespace korvel::api {
namespace {

ApiError missing_if_match() { return ApiError(428, "缺少有效 If-Match generation"); }

}  // namespace

std::int64_t parse_if_match(const net::Request& request) {
  const std::string* field = request.header("if-match");
  if (!field) throw missing_if_match();
  std::string text = trim_white_space(header_text(field).value_or(std::string()));
  std::string_view rest = text;
  while (rest.starts_with("W/")) rest.remove_prefix(2);
  while (rest.starts_with('"')) rest.remove_prefix(1);
  while (rest.ends_with('"')) rest.remove_suffix(1);
  const std::optional<std::int64_t> generation = support::parse_decimal(rest);
  if (!generation || *generation < 0 || *generation > max_if_match) throw missing_if_match();
  return *generation;
}

net::Response json_with_generation(const nlohmann::json& value, std::int64_t generation) {
  return json_text_with_generation(compact_json(value), generation);
}

net::Response json_text_with_generation(std::string json, std::int64_t generation) {
  net::Response response;
  response.status = 200;
  response.headers.push_back({"content-type", "application/json"});
  response.body = std::move(json);
  const std::string digits = std::to_string(generation);
  response.headers.push_back({"etag", "\"" + digits + "\""});
  response.headers.push_back({"x-sync-generation", digits});
  return response;
}

}  // namespace korvel::api
