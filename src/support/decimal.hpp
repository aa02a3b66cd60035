#pragma once
// Decimal integer texts: query parameters, header fields, settings from the environment.
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::support {

// One or more ASCII digits and nothing else (leading zeros count for nothing); nothing for any
// other text and for a value past 64 unsigned bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// Whether one "+" or "-" may stand before the digits.
enum class Sign { refused, allowed };

// The digits as above, after one "+" or "-" when `sign` allows it; nothing for any other text
// and for a value outside the signed 64-bit range ("-0" is 0).
std::optional<std::int64_t> parse_decimal(std::string_view text, Sign sign = Sign::allowed);

}  // namespace korvel::support
