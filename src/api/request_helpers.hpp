#pragma once
// Small readers that every handler shares: header values, JSON members, cleaned texts, the
// request body and the same-origin check.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "support/text.hpp"

namespace korvel::api {

// The value only when every byte is visible ASCII (0x20..0x7E) or a tab.
std::optional<std::string> header_text(const std::string* value);

// The text rules of support/text, under the names the handlers use.
using support::clean_text;
using support::json_text;
using support::strip_trailing_slashes;
using support::trim_white_space;

// The whole body within `limit` bytes. Throws ApiError 413 over the limit or on a read failure,
// 408 when it comes slower than `pace` allows.
boost::asio::awaitable<std::string> read_body_text(net::Request& request, std::size_t limit, net::BodyPace pace = {});

// The whole body as read_body_text reads it, as one JSON value; an empty body is {}. Throws
// ApiError 400 when it is not JSON.
boost::asio::awaitable<nlohmann::json> read_json_body(net::Request& request, std::size_t limit,
                                                      net::BodyPace pace = {});

// `public_url` with every trailing "/" already removed.
bool check_same_origin(const net::Request& request, std::string_view public_url);

// The query string of the target, without "?"; nullopt when there is none.
std::optional<std::string_view> request_query(std::string_view target);
// application/x-www-form-urlencoded; of a repeated name the later value counts.
std::map<std::string, std::string> parse_query(std::string_view query);

}  // namespace korvel::api
