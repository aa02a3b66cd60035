#pragma once
// Host parsing of the URL parser: domains through IDNA, IPv4 in every number form, IPv6 and the
// opaque hosts of non-special schemes. Private to url.cpp.
#include <string>
#include <string_view>

namespace korvel::support::url_host {

// Percent-encodes every byte outside printable ASCII and every byte for which in_set is true.
template <typename Set>
void append_encoded(std::string& out, unsigned char byte, Set in_set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (byte < 0x20 || byte > 0x7E || in_set(byte)) {
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
  } else {
    out += static_cast<char>(byte);
  }
}

// The serialised host (brackets around IPv6); throws Failure with the parser's error text.
std::string parse_host(std::string_view input, bool special);

}  // namespace korvel::support::url_host
