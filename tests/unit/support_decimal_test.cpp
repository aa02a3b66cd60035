/*
 * Checks parse_decimal and parse_unsigned_decimal against tables of texts. Only a plain run of
 * ASCII digits parses, with one leading sign where the rule allows it. Any other text, and any
 * value outside the target type, gives an empty optional.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/decimal.hpp"

using namespace korvel::support;

TEST(Decimal, SignedTextsWithAndWithoutASign) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> with_sign;     // Sign::allowed
    std::optional<std::int64_t> without_sign;  // Sign::refused
  };
  // With Sign::refused, any text that begins with + or - is empty, even for zero. The signed range
  // reaches one further below zero than above it: -9223372036854775808 parses but
  // 9223372036854775808 does not.
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"007", 7, 7},
      {"00000000000000000000000000000001", 1, 1},  // leading zeros never overflow
      {"+7", 7, std::nullopt},
      {"-7", -7, std::nullopt},
      {"-0", 0, std::nullopt},
      {"+0", 0, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"\xd9\xa1", std::nullopt, std::nullopt},  // a digit outside ASCII
      {std::string("1\0", 2), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The call without a second argument behaves as Sign::allowed, as the paired expectations
    // show; the text is streamed so a failing row names itself.
    EXPECT_EQ(parse_decimal(c.text), c.with_sign) << c.text;
    EXPECT_EQ(parse_decimal(c.text, Sign::refused), c.without_sign) << c.text;
  }
}

TEST(Decimal, UnsignedTextsReachSixtyFourBits) {
  // The unsigned parser takes no sign at all and reaches UINT64_MAX = 18446744073709551615. One
  // more, or a twenty-first digit, gives an empty optional.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"0042", 42},
      {"9223372036854775808", 9223372036854775808u},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551620", std::nullopt},  // past the limit in the last digit only
      {"184467440737095516150", std::nullopt},
      {"+1", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_unsigned_decimal(text), value) << text;
}
