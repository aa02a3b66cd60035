/*
 * Checks an HTTP/2 request's header fields one at a time as they arrive, then the finished section
 * as a whole, and builds the Request from the accepted fields. `accept_request_field` fills the
 * RequestHeaderRules (pseudo-header bits, whether a regular field came, the content length) that
 * `accept_request` reads once the head is complete. `add_request_field` is only meant for fields
 * already accepted.
 */
#include "net/http2/headers.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>

#include "net/framing.hpp"
#include "support/text.hpp"

namespace korvel::net::detail {

namespace {

const std::uint8_t* bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

using Rules = RequestHeaderRules;

// An unknown pseudo-header leaves `bit` at 0 and is refused. A repeat finds its bit already set,
// so a second ":path" sees 2 in `pseudo_seen` and fails.
bool accept_pseudo_header(Rules& rules, std::string_view name, std::string_view value) {
  unsigned bit = 0;
  if (name == ":method") bit = Rules::kMethod;
  if (name == ":path") bit = Rules::kPath;
  if (name == ":scheme") bit = Rules::kScheme;
  if (name == ":authority") bit = Rules::kAuthority;
  if (bit == 0 || (rules.pseudo_seen & bit) != 0) return false;
  rules.pseudo_seen |= bit;
  switch (bit) {
    case Rules::kMethod:
      return nghttp2_check_method(bytes(value), value.size()) != 0;
    case Rules::kPath:
      return !value.empty() && nghttp2_check_path(bytes(value), value.size()) != 0;
    case Rules::kAuthority:
      return nghttp2_check_authority(bytes(value), value.size()) != 0;
    default:
      // Only :scheme reaches this case.
      return !value.empty() && nghttp2_check_header_value(bytes(value), value.size()) != 0;
  }
}

}  // namespace

bool accept_request_field(Rules& rules, std::string_view name, std::string_view value, bool trailer) {
  if (name.empty()) return false;
  if (name.front() == ':') {
    // Pseudo-headers must come before every regular field, and never in trailers.
    if (trailer || rules.regular_seen) return false;
    return accept_pseudo_header(rules, name, value);
  }
  rules.regular_seen = true;
  if (nghttp2_check_header_name(bytes(name), name.size()) == 0) return false;
  if (nghttp2_check_header_value_rfc9113(bytes(value), value.size()) == 0) return false;
  if (is_connection_specific_field(name)) return false;
  if (name == "te" && support::ascii_lower(value) != "trailers") return false;
  // A content-length in the trailers is checked like any field, but its value is not recorded.
  if (name == "content-length" && !trailer) return accept_content_length(rules.content_length, value);
  return true;
}

bool accept_request(const Rules& rules, std::string_view method, std::string_view target) {
  if ((rules.pseudo_seen & Rules::kMethod) == 0) return false;
  if (method == "CONNECT") {
    // CONNECT needs :authority alone among the three, so :authority with :path gives 8|2 = 10,
    // which is not 8, and is refused.
    return (rules.pseudo_seen & (Rules::kAuthority | Rules::kPath | Rules::kScheme)) == Rules::kAuthority;
  }
  if ((rules.pseudo_seen & (Rules::kPath | Rules::kScheme)) != (Rules::kPath | Rules::kScheme)) return false;
  // The :path must start with "/", except "*", which only OPTIONS may use.
  return (!target.empty() && target.front() == '/') || (target == "*" && method == "OPTIONS");
}

void add_request_field(Request& request, std::string_view name, std::string value) {
  if (name == ":method") {
    request.method = std::move(value);
  } else if (name == ":path") {
    request.target = std::move(value);
  } else if (name == ":authority") {
    request.authority = std::move(value);
  } else if (!name.empty() && name.front() == ':') {
    // :scheme carries nothing the handler uses.
  } else if (name == "cookie") {
    auto& headers = request.headers;
    // Later cookie fields join the first one where it stands, so "a=1" then "b=2" become "a=1;
    // b=2".
    auto it = std::find_if(headers.begin(), headers.end(), [](const Header& h) { return h.name == "cookie"; });
    if (it == headers.end()) {
      headers.push_back({"cookie", std::move(value)});
    } else {
      it->value += "; ";
      it->value += value;
    }
  } else {
    request.headers.push_back({std::string(name), std::move(value)});
  }
}

}  // namespace korvel::net::detail
