#pragma once
// The rules an HTTP/2 request's header section must follow (RFC 9113 8.2 and 8.3), checked one
// field at a time as nghttp2 hands them over, and the request they build. nghttp2 applies the
// same rules itself, but also refuses a request that names no authority at all, which the
// router must answer as it would over HTTP/1.1; so the session switches nghttp2's off and
// applies these. Kept apart from the session so they can be tested without a connection.
// Internal to the net module.
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http.hpp"

namespace korvel::net::detail {

// What the rules remember of the fields seen so far on one stream.
struct RequestHeaderRules {
  enum Pseudo : unsigned { kMethod = 1, kPath = 2, kScheme = 4, kAuthority = 8 };
  bool regular_seen = false;  // a regular field has come; no pseudo-header may follow
  unsigned pseudo_seen = 0;   // the Pseudo bits of those that came
  std::optional<std::uint64_t> content_length;
};

// Whether the field `name: value` may come next; `trailer` for a field of the trailing section.
// Names arrive lower-case on the wire (upper case is refused). Records what later fields and
// `accept_request` need.
bool accept_request_field(RequestHeaderRules& rules, std::string_view name, std::string_view value, bool trailer);

// Whether the request's header section, complete and with every field accepted, names a
// request: a method, then a path and scheme (none of them for CONNECT, which names only an
// authority). `method` and `target` are the values of :method and :path.
bool accept_request(const RequestHeaderRules& rules, std::string_view method, std::string_view target);

// Puts an accepted field of the request's header section into `request`: the pseudo-headers
// into method, target and authority, the rest into headers, several cookie fields joined into
// one with "; " as an HTTP/1.1 client would send them.
void add_request_field(Request& request, std::string_view name, std::string value);

}  // namespace korvel::net::detail
