/*
 * Socket-free string checks on request pieces: the peer address as text, the split of an
 * absolute-form target, Host grammar, the Transfer-Encoding list, and raw head bytes before the
 * parser. The public functions share no state and can be called in any order. Private
 * character-class predicates and trim_ows serve them, and inspect_raw_head passes the field lines
 * after the request line to has_folded_line.
 */
#include "net/request_text.hpp"

#include <algorithm>
#include <cctype>

#include "support/text.hpp"

namespace korvel::net::detail {

std::string peer_ip_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  auto v6 = address.to_v6();
  // An IPv4 peer of a "[::]" listener arrives mapped; it is the IPv4 address it names, in the
  // log, the audit trail and the per-address limits alike.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  v6.scope_id(0);  // the zone never reaches the handler
  return v6.to_string();
}

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

SplitTarget split_target(std::string_view target) {
  auto sep = target.find("://");
  if (target.empty() || target.front() == '/' || sep == std::string_view::npos || sep == 0 ||
      std::isalpha(static_cast<unsigned char>(target.front())) == 0) {
    return {std::string(target), std::nullopt};
  }
  for (std::size_t i = 0; i < sep; ++i) {
    if (!is_scheme_char(target[i])) return {std::string(target), std::nullopt};
  }
  auto rest = target.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, end));
  std::string path = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return {std::move(path), std::move(authority)};
}

std::string lower_ascii(std::string_view text) { return support::ascii_lower(text); }

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim_but_comma(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ';' ||
         c == '=';
}

// reg-name or IPv4address (the second is a case of the first).
bool valid_reg_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // i + 2 >= size catches a cut-short escape such as "a%4" before it reads past the end.
      if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim_but_comma(c)) {
      return false;
    }
  }
  return true;
}

// The inside of an IP-literal: an IPv6 address, or IPvFuture ("v" hex "." rest).
bool valid_ip_literal(std::string_view inside) {
  if (inside.empty()) return false;
  if (inside.front() == 'v' || inside.front() == 'V') {
    auto dot = inside.find('.');
    // dot == 1 means no hex digits after the 'v', and a trailing dot leaves the rest empty; both
    // are refused.
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inside.size()) return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (!is_hex(inside[i])) return false;
    }
    for (char c : inside.substr(dot + 1)) {
      if (!is_unreserved(c) && !is_sub_delim_but_comma(c) && c != ':') return false;
    }
    return true;
  }
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(std::string(inside), ec);
  // A zone after a percent sign is refused whatever the parse says.
  return !ec && inside.find('%') == std::string_view::npos;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool valid_host_field(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    // substr(1, close - 1) is the text between the brackets; "[]" gives an empty inside, which
    // valid_ip_literal refuses.
    if (close == std::string_view::npos || !valid_ip_literal(value.substr(1, close - 1))) return false;
    auto rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // Only the first colon splits: "a:b:c" leaves port "b:c", which the digit loop refuses, while
    // "h:" leaves an empty port, which passes.
    auto colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    if (!valid_reg_name(host)) return false;
  }
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  return true;
}

TransferCoding transfer_coding(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> codings;
  for (auto value : values) {
    // Splitting at every comma of every field makes the two fields "gzip" and "chunked" read the
    // same as one "gzip, chunked".
    for (;;) {
      auto comma = value.find(',');
      auto element = trim_ows(value.substr(0, comma));
      // Empty list elements count for nothing (RFC 9110 5.6.1).
      if (!element.empty()) codings.push_back(element);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  auto is_chunked = [](std::string_view coding) { return support::ascii_iequals(coding, "chunked"); };
  if (codings.empty() || !is_chunked(codings.back())) return TransferCoding::unframed;
  // Chunked applied twice is a message no sender may make, not a coding we lack.
  if (std::any_of(codings.begin(), codings.end() - 1, is_chunked)) return TransferCoding::unframed;
  // "gzip, chunked" ends in chunked with another coding before it, so it is unsupported; ",
  // chunked" leaves chunked alone.
  return codings.size() == 1 ? TransferCoding::chunked : TransferCoding::unsupported;
}

namespace {

bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// `method SP request-target SP "HTTP/" DIGIT "." DIGIT`, the target without spaces (RFC 9112 3).
bool has_version_form(std::string_view line) {
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  // With a single space, first equals last and the next check refuses it; adjacent spaces mean an
  // empty target.
  if (first == std::string_view::npos || first == 0 || last == first + 1) return false;
  if (line.find(' ', first + 1) != last) return false;
  for (char c : line.substr(0, first)) {
    if (!is_tchar(c)) return false;
  }
  const auto version = line.substr(last + 1);
  // Eight bytes as in "HTTP/1.1": the major digit is at index 5, the minor at 7.
  return version.size() == 8 && version.starts_with("HTTP/") && is_digit(version[5]) && version[6] == '.' &&
         is_digit(version[7]);
}

}  // namespace

RawHead inspect_raw_head(std::string_view head) {
  RawHead out;
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return out;
  const auto line = head.substr(0, line_end);
  if (has_version_form(line)) {
    // line.size() - 3 is the major digit, so "HTTP/2.0" or "HTTP/0.9" returns 505 before the fold
    // check.
    if (line[line.size() - 3] != '1') {
      out.refusal = 505;
      return out;
    }
    // line_end - 1 indexes the minor digit within head: for "GET / HTTP/1.2\r\n" line_end is 14
    // and the '2' is at 13.
    if (line.back() > '1') out.later_minor = line_end - 1;
  }
  // Fields start just past the request line's CRLF; a line without the version form is still
  // checked for folding.
  if (has_folded_line(head.substr(line_end + 2))) out.refusal = 400;
  return out;
}

bool has_folded_line(std::string_view fields) {
  for (std::size_t at = 0; at < fields.size();) {
    const auto end = fields.find("\r\n", at);
    if (end == at) break;  // the empty line that ends the section
    // A last line without a CRLF still has its first byte checked before the loop stops.
    if (fields[at] == ' ' || fields[at] == '\t') return true;
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return false;
}

}  // namespace korvel::net::detail
