/*
 * Reads the generation a client names in If-Match or If-None-Match, and answers with the stored
 * generation in version headers. named_generation parses one tag. parse_if_match applies it to the
 * first If-Match header to get the single required generation. check_read_conditions scans every
 * If-Match and If-None-Match field through list_names. Both reply builders end in
 * add_version_headers, so each versioned reply carries the same two headers.
 */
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

ApiError precondition_failed(std::int64_t generation) { return ApiError(412, "云端版本与 If-Match 不符", generation); }

// For generation 42 the etag is "42" with its quotes, and x-sync-generation is a bare 42.
void add_version_headers(net::Response& response, std::int64_t generation) {
  const std::string digits = std::to_string(generation);
  response.headers.push_back({"etag", "\"" + digits + "\""});
  response.headers.push_back({"x-sync-generation", digits});
}

// Whether an element of the request's `name` fields, all of them taken as one comma list,
// is "*" or names `generation`. Nothing when the request has no such field.
std::optional<bool> list_names(const net::Request& request, std::string_view name, std::int64_t generation) {
  std::optional<bool> found;
  for (const auto& [field, value] : request.headers) {
    if (field != name) continue;
    // A field's presence alone turns nothing into false, which check_read_conditions needs: only a
    // present If-Match that matches nothing throws 412, and an absent one does not.
    if (!found) found = false;
    // A field with bytes outside visible ASCII names nothing.
    const std::string text = header_text(&value).value_or(std::string());
    std::string_view rest = text;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string element = trim_white_space(rest.substr(0, comma));
      // found is never set back to false, so one matching element in any field wins; with
      // generation 7, the list "3", "7" gives true.
      if (element == "*" || named_generation(element) == generation) found = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return found;
}

}  // namespace

std::optional<std::int64_t> named_generation(std::string_view tag) {
  const std::string text = trim_white_space(tag);
  std::string_view rest = text;
  while (rest.starts_with("W/")) rest.remove_prefix(2);
  while (rest.starts_with('"')) rest.remove_prefix(1);
  while (rest.ends_with('"')) rest.remove_suffix(1);
  const std::optional<std::int64_t> generation = support::parse_decimal(rest);
  // Tags such as W/"12" or "12" yield 12; "-1" parses but is refused here, as is anything
  // parse_decimal rejects.
  if (!generation || *generation < 0) return std::nullopt;
  return generation;
}

std::int64_t parse_if_match(const net::Request& request) {
  const std::string* field = request.header("if-match");
  if (!field) throw missing_if_match();
  const std::optional<std::int64_t> generation = named_generation(header_text(field).value_or(std::string()));
  // A generation above max_if_match throws the same 428 as a missing or unreadable header.
  if (!generation || *generation > max_if_match) throw missing_if_match();
  return *generation;
}

std::optional<net::Response> check_read_conditions(const net::Request& request, std::int64_t generation) {
  if (list_names(request, "if-match", generation) == false) throw precondition_failed(generation);
  // Comparing with != true sends the object both when If-None-Match is absent and when it names
  // another generation.
  if (list_names(request, "if-none-match", generation) != true) return std::nullopt;
  net::Response response;
  response.status = 304;
  add_version_headers(response, generation);
  return response;
}

net::Response json_with_generation(const nlohmann::json& value, std::int64_t generation) {
  return json_text_with_generation(compact_json(value), generation);
}

net::Response json_text_with_generation(std::string json, std::int64_t generation) {
  net::Response response;
  response.status = 200;
  response.headers.push_back({"content-type", "application/json"});
  response.body = std::move(json);
  add_version_headers(response, generation);
  return response;
}

}  // namespace korvel::api
