#pragma once
// The message framing rules HTTP/1.1 and HTTP/2 share: which fields belong to one connection
// rather than to the message, which responses carry no body, what a response to HEAD
// announces, and how a request's content-length must agree with itself and with its body.
// Both sessions read them from here, so the two protocols cannot come to frame one message
// differently, which is what lets a proxy in front read a request otherwise than we do.
// Internal to the net module.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace korvel::net::detail {

// Fields that describe one hop's connection, not the message (RFC 9110 7.6.1): HTTP/2 refuses
// them in a request and never sends them (RFC 9113 8.2.2). Names of any case.
bool is_connection_specific_field(std::string_view name);

// Fields whose value the server decides on every response, whatever the handler gave: the
// message's framing (content-length, transfer-encoding, connection) and date. Any case.
bool is_server_set_field(std::string_view name);

// 1xx, 204 and 304 carry no body and announce no length (RFC 9110 6.4.1, 8.6).
bool is_bodiless_status(unsigned status);

// Whether the response's body bytes go out: never for HEAD, never for a bodiless status.
bool response_sends_body(unsigned status, bool head_request);

// The content-length a response announces. For HEAD, the length the handler gave (what the GET
// would send) is kept as given, else the body's length counts; a bodiless status announces none.
struct ResponseLength {
  bool announced = false;
  const std::string* given = nullptr;  // the handler's first content-length; into its headers
  std::size_t body = 0;                // the length to announce when `given` is null
};
ResponseLength response_length(const Response& res, bool head_request);

// One content-length field of a request: a decimal number (RFC 9110 8.6) equal to any earlier
// one, whose value is then held in `length`. Two that disagree leave the body's end a guess.
bool accept_content_length(std::optional<std::uint64_t>& length, std::string_view value);

// Whether the body bytes received so far agree with the length announced: never more, and
// exactly that many once the body has ended.
bool body_agrees(std::optional<std::uint64_t> announced, std::uint64_t received, bool ended);

}  // namespace korvel::net::detail
