#pragma once
// Absolute URLs parsed and serialised the way browsers do, so that the origins and addresses the
// server compares are the ones its clients see.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::support {

struct Url {
  std::string scheme;    // lower-case, without ':'
  std::string username;  // percent-encoded as serialised
  std::string password;
  std::optional<std::string>
      host;  // serialised host: domain (ASCII, after IDNA), IPv4 dotted, IPv6 in brackets; "" possible for file:
  std::optional<std::uint16_t> port;  // nullopt when absent or equal to the scheme's default
  std::string path;  // serialised path ("/" for http(s) with empty path; opaque text for cannot-be-a-base URLs)
  std::optional<std::string> query;     // without the '?'; "" for a bare '?'
  std::optional<std::string> fragment;  // without the '#'; "" for a bare '#'
  bool opaque_path = false;

  std::string href() const;  // the standard serialisation
  // The ASCII serialisation of the origin: scheme://host[:port] for http, https, ws, wss and ftp,
  // that of the wrapped http(s) URL for blob:, "null" otherwise.
  std::string origin() const;
  // The "protocol" setter: returns false and changes nothing when the change is not allowed.
  bool set_scheme(std::string_view scheme);
};

// Parses an absolute URL (no base). Throws korvel::support::Failure whose message is one of:
// "empty host", "invalid international domain name", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "relative URL without a base",
// "relative URL with a cannot-be-a-base base", "URLs more than 4 GB are not supported".
Url parse_url(std::string_view input);

// The default port of a special scheme, or nullopt (also for file: and non-special schemes).
std::optional<std::uint16_t> default_port(std::string_view scheme);
// True for http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

}  // namespace korvel::support
