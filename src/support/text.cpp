/*
 * Walks UTF-8 one code point at a time with ICU's decoder, and builds validation, replacement,
 * counting, trimming and cleaning on that single step, so all of them treat malformed bytes alike.
 * The rest are byte-level helpers for ASCII case, hexadecimal, percent decoding, UUID shape,
 * slashes and reading a JSON string member.
 */
#include "support/text.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

namespace korvel::support {
namespace {

// U+FFFD in UTF-8, written in place of malformed input.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// C0 controls, DEL and C1 controls. The c >= 0 test keeps the malformed marker -1 out, so
// clean_text keeps malformed sequences and turns them into U+FFFD.
bool is_control(std::int32_t c) { return c >= 0 && (c <= 0x1f || (c >= 0x7f && c <= 0x9f)); }

}  // namespace

bool next_code_point(std::string_view text, std::size_t& at, CodePoint& out) {
  if (at >= text.size()) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU walks with 32-bit offsets; texts here are far below that.
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c;
  // U8_NEXT moves i past at least one byte even when it finds a malformed sequence and gives a
  // negative c, so every walk built on this function ends.
  U8_NEXT(s, i, length, c);
  out.value = c < 0 ? -1 : c;
  // A view into text, valid only while the caller's text storage lives.
  out.bytes = text.substr(at, static_cast<std::size_t>(i) - at);
  at = static_cast<std::size_t>(i);
  return true;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  CodePoint cp{};
  while (at < text.size()) {
    // ASCII runs are the common case, in request bodies above all: eight bytes at a time while
    // none has its high bit set.
    constexpr std::uint64_t highs = 0x8080808080808080;
    std::uint64_t word;
    while (at + 8 <= text.size() && (std::memcpy(&word, text.data() + at, 8), (word & highs) == 0)) at += 8;
    if (at == text.size()) break;
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    // Any malformed sequence decides the answer. The fast path only skips bytes that cannot start
    // or continue one.
    next_code_point(text, at, cp);
    if (cp.value < 0) return false;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  CodePoint cp{};
  while (next_code_point(text, at, cp)) out.append(cp.value < 0 ? replacement : cp.bytes);
  return out;
}

std::string replace_invalid_utf8_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  CodePoint cp{};
  // Example: a three-byte lead followed by one continuation byte and then ASCII is a step that
  // took two bytes, so it yields two U+FFFD here and one in replace_invalid_utf8.
  while (next_code_point(text, at, cp)) {
    if (cp.value >= 0) {
      out.append(cp.bytes);
      continue;
    }
    // A sequence cut short counts once per byte it took, not once as a whole.
    for (std::size_t i = 0; i < cp.bytes.size(); ++i) out.append(replacement);
  }
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  std::size_t at = 0;
  CodePoint cp{};
  while (next_code_point(text, at, cp)) ++n;
  return n;
}

std::string trim_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last = 0;
  std::size_t at = 0;
  CodePoint cp{};
  while (true) {
    const std::size_t start = at;
    if (!next_code_point(text, at, cp)) break;
    // A malformed sequence is kept: it is not white space.
    if (cp.value < 0 || !u_isUWhiteSpace(cp.value)) {
      // first stays at text.size() until a kept code point is seen, so an empty or all-white text
      // returns empty.
      if (first == text.size()) first = start;
      // last marks the end of the latest kept code point, so trailing white space falls outside
      // the slice.
      last = at;
    }
  }
  if (first == text.size()) return {};
  return std::string(text.substr(first, last - first));
}

std::string clean_text(std::string_view text, std::size_t n) {
  std::string kept;
  std::size_t count = 0;
  std::size_t at = 0;
  CodePoint cp{};
  while (count < n && next_code_point(text, at, cp)) {
    // Controls are dropped without counting toward n, and the trim afterwards can leave fewer than
    // n characters.
    if (is_control(cp.value)) continue;
    kept.append(cp.value < 0 ? replacement : cp.bytes);
    ++count;
  }
  return trim_white_space(kept);
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Sizes first, then byte-wise folding, so only ASCII letters compare loosely.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    // Bytes go through unsigned char, so 0x80 and above fail the > 0x7e test along with DEL.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view input, bool plus_is_space) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < input.size() && is_hex_digit(input[i + 1]) && is_hex_digit(input[i + 2])) {
      // Example: "%41" gives 4 * 16 + 1 = 65, the byte A. A trailing "%4" fails the i + 2 < size
      // test and is copied as it is.
      out += static_cast<char>(hex_digit_value(input[i + 1]) * 16 + hex_digit_value(input[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the hyphen places and the hex digits are checked. No version or variant digit is
    // checked.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char v : bytes) {
    // High nibble first: the byte 0xA5 becomes "a5".
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string json_text(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  // A non-object value, a missing member and a member of another type all give the same empty
  // result.
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace korvel::support
