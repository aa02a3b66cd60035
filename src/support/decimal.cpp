/*
 * Parses decimal digit strings into 64-bit integers and refuses any value that would overflow
 * instead of wrapping it. The signed parser strips an optional sign and reads the rest with the
 * unsigned parser.
 */
#include "support/decimal.hpp"

#include <limits>

namespace korvel::support {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check comes before the multiply, since value*10+digit fits exactly when value <=
    // (max-digit)/10. For "18446744073709551616" the last digit is refused, because
    // 1844674407370955161 exceeds (max-6)/10 = 1844674407370955160.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_decimal(std::string_view text, Sign sign) {
  bool negative = false;
  if (sign == Sign::allowed && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Read as a magnitude, so that the negative range's one extra value needs no signed overflow.
  const std::optional<std::uint64_t> magnitude = parse_unsigned_decimal(text);
  if (!magnitude) return std::nullopt;
  constexpr auto max_positive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (*magnitude > max_positive + (negative ? 1 : 0)) return std::nullopt;
  // This negates in unsigned arithmetic, so a magnitude of 2^63 becomes the minimum int64 without
  // signed overflow.
  return negative ? static_cast<std::int64_t>(~*magnitude + 1) : static_cast<std::int64_t>(*magnitude);
}

}  // namespace korvel::support
