#pragma once
// The program's text rules in one place: Unicode trimming and cleaning, ASCII case and
// visibility, hexadecimal digits, UTF-8 walking, and the small text forms every layer shares.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::support {

// One step of a UTF-8 walk: the code point, or -1 for a malformed sequence (which counts as
// one character), and the bytes it took.
struct CodePoint {
  std::int32_t value;
  std::string_view bytes;
};

// Decodes the code point at `at` and moves `at` past it; false at the end of `text`.
bool next_code_point(std::string_view text, std::size_t& at, CodePoint& out);

bool is_valid_utf8(std::string_view text);
// Every malformed sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);
// Every byte that is not part of a well-formed sequence replaced by U+FFFD (file names are shown so).
std::string replace_invalid_utf8_bytes(std::string_view text);
std::size_t count_code_points(std::string_view text);

// Trims Unicode White_Space at both ends.
std::string trim_white_space(std::string_view text);
// The first `n` non-control characters of `text` (malformed sequences as U+FFFD), then trimmed.
std::string clean_text(std::string_view text, std::size_t n);

// Spaces and tabs trimmed at both ends (the optional white space around header values).
std::string_view trim_ows(std::string_view text);

// A-Z to a-z; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Every byte visible ASCII (0x20..0x7E) or a tab.
bool is_visible_ascii(std::string_view text);

// 0..15 for a hexadecimal digit of either case, -1 otherwise.
int hex_digit_value(char c);
inline bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }
// Every "%" followed by two hexadecimal digits becomes its byte; any other "%" stays as it is.
// With `plus_is_space` (form encoding) a "+" becomes a space first.
std::string percent_decode(std::string_view input, bool plus_is_space = false);
// 8-4-4-4-12 hexadecimal digits of either case.
bool is_hyphenated_uuid(std::string_view text);
// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

std::string strip_trailing_slashes(std::string_view text);

// The member's text when `value` is an object holding a string there; "" otherwise.
std::string json_text(const nlohmann::json& value, std::string_view key);

}  // namespace korvel::support
