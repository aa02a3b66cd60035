#pragma once
// Small text rules for request values, kept apart so they can be tested without sockets.
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::net::detail {

// The peer address as the handler sees it: no port, no IPv6 zone.
std::string peer_ip_text(const boost::asio::ip::address& address);

struct SplitTarget {
  std::string target;                    // origin-form path and query
  std::optional<std::string> authority;  // only for an absolute-form target
};

// Reduces an absolute-form target ("http://h:1/p?q") to "/p?q" and its authority; any other
// target is returned unchanged.
SplitTarget split_target(std::string_view target);

std::string lower_ascii(std::string_view text);

// Whether a Host field value is `uri-host [ ":" port ]` (RFC 9112 3.2, RFC 3986 3.2.2): an IP
// literal in brackets, or a name of unreserved characters, percent escapes and sub-delimiters
// other than the comma, then at most a colon and digits. The empty value is valid. A comma is
// refused because a comma list is what two Host fields look like once something on the way has
// joined them; a user part ("a@b"), spaces and a path are refused as any other byte outside
// the grammar.
bool valid_host_field(std::string_view value);

// What the Transfer-Encoding fields of a request (their values in order) ask for.
enum class TransferCoding {
  chunked,      // chunked alone: the one coding the server implements
  unsupported,  // chunked last, with other codings before it (RFC 9112 6.1: 501)
  unframed,     // chunked is not the last coding, or comes twice: no body length to trust (400)
};
TransferCoding transfer_coding(const std::vector<std::string_view>& values);

// What the bytes of a request head (its request line up to the empty line that ends it) say
// before the parser reads them: what it would refuse without saying why, or read otherwise.
struct RawHead {
  // 505: a well-formed request line of another major version (the HTTP/2 preface, "HTTP/3.0",
  // "HTTP/0.9"); 400: a field line folded onto the one before (obs-fold, RFC 9112 5.2), which
  // the parser would join into that field, a Content-Length or Transfer-Encoding among them.
  std::optional<unsigned> refusal;
  // An HTTP/1 minor version above 1 (RFC 9110 2.5): where its digit stands, so the request can
  // be read as the HTTP/1.1 it is compatible with.
  std::optional<std::size_t> later_minor;
};
RawHead inspect_raw_head(std::string_view head);

// Whether a field section (field lines, each ending in CRLF, up to the empty line that ends
// it) holds a line folded onto the one before: a line that starts with a space or a tab. The
// trailer of a chunked body is refused for it as the head is.
bool has_folded_line(std::string_view fields);

}  // namespace korvel::net::detail
