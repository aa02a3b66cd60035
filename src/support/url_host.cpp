/*
 * Turns the host text of a URL into its serialised form. parse_host routes bracketed input to IPv6
 * and non-special hosts to opaque percent-encoding. Any other host is percent-decoded, mapped to
 * ASCII through ICU's UTS 46 IDNA and checked for forbidden characters, and a name whose last
 * label looks numeric is then read as IPv4. Each failing path throws Failure with the message the
 * URL parser passes on, and no state is kept between calls.
 */
#include "support/url_host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/failure.hpp"
#include "support/text.hpp"

namespace korvel::support::url_host {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Only for a character already known to be a digit of its radix.
unsigned hex_value(char c) { return static_cast<unsigned>(hex_digit_value(c)); }

// Bytes no host may contain; opaque hosts are checked against this set only, and domains against
// the wider is_forbidden_domain.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Returns at least one part: "" gives one empty part, "a." gives "a" and "", and "a..b" keeps the
// empty middle part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// A number part of an IPv4 host; values beyond 2^32 are clamped, which is enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x7f" reads as hex 127, "010" as octal 8, and "0" stays decimal; a bare "0x" leaves nothing
  // to read and yields 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t cap = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char c : part) {
    bool ok = radix == 16 ? is_hex_digit(c) : radix == 10 ? is_ascii_digit(c) : (c >= '0' && c <= '7');
    if (!ok) return std::nullopt;
    value = value * radix + hex_value(c);
    // Clamping keeps value*16+15 within 64 bits on the next step.
    if (value > cap) value = cap;
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, as in "1.2.3.4."; an empty domain is not numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    // A last label of digits only counts however large it is, so parse_ipv4 refuses it rather than
    // letting it pass as a domain. Other labels count when they read as hex or octal, as "0x1f"
    // does.
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::string parse_ipv4(std::string_view domain) {
  const Failure invalid("invalid IPv4 address");
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) throw invalid;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) throw invalid;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) throw invalid;
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) throw invalid;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::string parse_ipv6(std::string_view input) {
  const Failure invalid("invalid IPv6 address");
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Past the end, at returns '\0', which never matches ':', '.' or a digit, so lookahead needs no
  // bounds checks.
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  auto eof = [&] { return p >= input.size(); };
  // A leading ':' is valid only as "::"; piece becomes 1 and compress records where later pieces
  // start.
  if (at(p) == ':') {
    if (at(p + 1) != ':') throw invalid;
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) throw invalid;
    // This ':' is the second of "::" because a group's own ':' is consumed after it, so it
    // reserves one zero piece and marks the compression point.
    if (at(p) == ':') {
      if (compress) throw invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_hex_digit(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !eof()) {
      if (length == 0) throw invalid;
      p -= length;
      if (piece > 6) throw invalid;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            throw invalid;
        }
        if (eof() || !is_ascii_digit(at(p))) throw invalid;
        while (!eof() && is_ascii_digit(at(p))) {
          unsigned digit = static_cast<unsigned>(at(p) - '0');
          // A number that starts with 0 may have no more digits, so "01" is refused.
          if (!v4)
            v4 = digit;
          else if (*v4 == 0)
            throw invalid;
          else
            v4 = *v4 * 10 + digit;
          if (*v4 > 255) throw invalid;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) throw invalid;
      break;
    }
    // A ':' after a group must be followed by more text; any other character after the group is
    // invalid.
    if (!eof() && at(p) == ':') {
      ++p;
      if (eof()) throw invalid;
    } else if (!eof()) {
      throw invalid;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces written after "::" to the end of the array, last first: "1::2" has compress
    // 2 and piece 3, so one swap moves 2 into address[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    throw invalid;
  }

  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> best;
  // best_len starts at 1, so a lone zero piece is never compressed, and the strict '>' keeps the
  // first of equal runs.
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (best && *best == i) {
      // Inside the address the previous group already wrote its ':', so one more makes "::"; at
      // the start both are written.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string group;
    // Groups are lower-case hex without leading zeros.
    for (unsigned v = address[i]; v != 0; v >>= 4) group.insert(group.begin(), hex[v & 0xF]);
    out += group.empty() ? "0" : group;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::string domain_to_ascii(const std::string& domain) {
  const Failure invalid("invalid international domain name");
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  bool punycode = false;
  for (auto label : split_dots(domain)) {
    punycode = punycode || (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
                            label[2] == '-' && label[3] == '-');
  }
  // Plain ASCII names map to their lower case; only they skip the mapping tables.
  if (ascii && !punycode) {
    return ascii_lower(domain);
  }
  UErrorCode status = U_ZERO_ERROR;
  // The unique_ptr closes the IDNA handle on every exit, including throws.
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(
          UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
          &status),
      &uidna_close);
  if (U_FAILURE(status)) throw invalid;
  // Hyphen placement and DNS lengths are not checked for URLs.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Four bytes per input byte plus slack is tried first; on overflow ICU reports the needed
  // length, and the single retry gets that much room.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // Any error bit outside ignored, or an empty result, makes the name invalid.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) throw invalid;
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) throw invalid;
    return out;
  }
  throw invalid;
}

// '%' and other printable bytes stay as they are; only controls and non-ASCII bytes are encoded.
std::string parse_opaque_host(std::string_view input) {
  for (unsigned char c : input)
    if (is_forbidden_host(c)) throw Failure("invalid domain character");
  std::string out;
  for (unsigned char c : input) append_encoded(out, c, [](unsigned char) { return false; });
  return out;
}

}  // namespace

std::string parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or a missing "]" is refused; the brackets are stripped here and parse_ipv6 writes
    // them back.
    if (input.size() < 2 || input.back() != ']') throw Failure("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Non-special hosts are opaque text, so an empty host is allowed there.
  if (!special) return parse_opaque_host(input);
  if (input.empty()) throw Failure("empty host");
  // Decoding comes before IDNA and the forbidden check after it, so "%41.com" becomes "a.com" and
  // a decoded "%20" is still refused.
  std::string ascii = domain_to_ascii(percent_decode(input));
  for (unsigned char c : ascii)
    if (is_forbidden_domain(c)) throw Failure("invalid domain character");
  // A name with a numeric last label must be a valid IPv4 address, so "example.1" throws instead
  // of passing as a domain.
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

}  // namespace korvel::support::url_host
