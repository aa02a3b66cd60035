/*
 * Implements the shared framing rules as stateless predicates over field names, status codes and
 * lengths. Field names are matched without regard to case.
 */
#include "net/framing.hpp"

#include "support/decimal.hpp"
#include "support/text.hpp"

namespace korvel::net::detail {

using support::ascii_iequals;

bool is_connection_specific_field(std::string_view name) {
  return ascii_iequals(name, "connection") || ascii_iequals(name, "keep-alive") ||
         ascii_iequals(name, "proxy-connection") || ascii_iequals(name, "transfer-encoding") ||
         ascii_iequals(name, "upgrade");
}

bool is_server_set_field(std::string_view name) {
  return ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding") ||
         ascii_iequals(name, "connection") || ascii_iequals(name, "date");
}

// For example, 101 and 103 give true through status / 100 == 1, while 200 gives false.
bool is_bodiless_status(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

bool response_sends_body(unsigned status, bool head_request) { return !head_request && !is_bodiless_status(status); }

ResponseLength response_length(const Response& res, bool head_request) {
  ResponseLength length;
  if (is_bodiless_status(res.status)) return length;
  length.announced = true;
  length.body = res.body.size();
  // Only a response to HEAD looks for a content-length the handler gave. Otherwise `given` stays
  // null and the body's size is what gets announced.
  if (!head_request) return length;
  for (const auto& h : res.headers) {
    if (ascii_iequals(h.name, "content-length")) {
      length.given = &h.value;
      break;
    }
  }
  return length;
}

bool accept_content_length(std::optional<std::uint64_t>& length, std::string_view value) {
  auto n = support::parse_unsigned_decimal(value);
  if (!n) return false;
  // A repeated field with the same value, such as two "5", passes. "5" followed by "6" fails and
  // leaves 5 in `length`.
  if (length && *length != *n) return false;
  length = *n;
  return true;
}

bool body_agrees(std::optional<std::uint64_t> announced, std::uint64_t received, bool ended) {
  if (!announced) return true;
  // With 10 announced: 4 received before the end passes, 4 at the end fails, and 11 fails at once.
  return received <= *announced && (!ended || received == *announced);
}

}  // namespace korvel::net::detail
