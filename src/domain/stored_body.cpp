#include "domain/stored_body.hpp"

#include <cstring>
#include <functional>

namespace korvel::domain {
namespace {

// Printable ASCII but the backslash (0x20..0x7e; the quote that ends the string is not in
// `text`). The ciphertext of a large bundle is scanned whole, so eight bytes at a time: a word
// has a byte below n when (w - n*ones) & ~w & highs is non-zero, a byte above n (n < 128) when
// ((w + (127 - n)*ones) | w) & highs is, and a byte equal to c when w ^ c*ones has a zero byte.
bool plain_text(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  constexpr std::uint64_t backslashes = ones * '\\';
  std::uint64_t bad = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t b = w ^ backslashes;
    bad |= ((w - ones * 0x20) & ~w) | ((w + ones * (127 - 0x7e)) | w) | ((b - ones) & ~b);
  }
  if ((bad & highs) != 0) return false;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  return true;
}

struct Scanner {
  std::string_view rest;

  bool literal(std::string_view text) {
    if (!rest.starts_with(text)) return false;
    rest.remove_prefix(text.size());
    return true;
  }

  bool plain_string(std::string_view& out) {
    if (!rest.starts_with('"')) return false;
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos || !plain_text(rest.substr(1, close - 1))) return false;
    out = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    return true;
  }

  bool version(std::string_view& out, std::uint64_t& value) {
    std::size_t digits = 0;
    value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      if (digits == max_version_digits) return false;
      value = value * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
      ++digits;
    }
    if (digits == 0 || (digits > 1 && rest[0] == '0')) return false;
    out = rest.substr(0, digits);
    rest.remove_prefix(digits);
    return true;
  }
};

}  // namespace

std::optional<StoredBody> read_stored_body(std::string_view body) {
  Scanner s{body};
  StoredBody m;
  if (s.literal("{\"ciphertext\":") && s.plain_string(m.ciphertext) && s.literal(",\"format_version\":") &&
      s.version(m.format_version, m.version) && s.literal(",\"nonce\":") && s.plain_string(m.nonce) &&
      s.literal(",\"sha256\":") && s.plain_string(m.sha256) && s.literal("}") && s.rest.empty()) {
    return m;
  }
  return std::nullopt;
}

std::string write_stored_body(std::string&& buffer, std::string_view ciphertext, std::string_view format_version,
                              std::string_view nonce, std::string_view sha256) {
  constexpr std::string_view head = "{\"ciphertext\":";
  std::string tail;
  tail.reserve(40 + format_version.size() + nonce.size() + sha256.size());
  tail.append(",\"format_version\":").append(format_version).append(",\"nonce\":").append(nonce);
  tail.append(",\"sha256\":").append(sha256).append("}");
  const std::less_equal<const char*> at_or_before;
  const bool inside = at_or_before(buffer.data(), ciphertext.data()) &&
                      at_or_before(ciphertext.data() + ciphertext.size(), buffer.data() + buffer.size());
  const std::size_t at = inside ? static_cast<std::size_t>(ciphertext.data() - buffer.data()) : 0;
  const std::size_t length = head.size() + ciphertext.size() + tail.size();
  if (!inside || at < head.size() || length > buffer.capacity()) {
    std::string text;
    text.reserve(length);
    text.append(head).append(ciphertext).append(tail);
    return text;
  }
  std::string text = std::move(buffer);
  std::memmove(text.data() + head.size(), text.data() + at, ciphertext.size());
  std::memcpy(text.data(), head.data(), head.size());
  text.resize(head.size() + ciphertext.size());
  text += tail;
  return text;
}

}  // namespace korvel::domain
