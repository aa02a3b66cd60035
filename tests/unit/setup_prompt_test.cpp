/*
 * Table-driven checks of two input helpers. strip_line_end must drop any trailing run of carriage
 * returns and newlines but keep interior carriage returns and other trailing whitespace.
 * is_valid_utf8 must accept well-formed text up to U+10FFFF and reject truncated, overlong,
 * surrogate and out-of-range sequences.
 */
#include <gtest/gtest.h>

#include "setup/password_prompt.hpp"

namespace korvel::setup {
namespace {

TEST(SetupPrompt, LineEndsGoAndEverythingElseStays) {
  const struct {
    std::string line, password;
  } cases[] = {
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      {"secret\n\r\r\n", "secret"},
      {"  secret \t\n", "  secret \t"},
      {"sec\rret\n", "sec\rret"},
      {"secret", "secret"},
      {"", ""},
  };
  // Streaming the input line after the check labels each failure with the case that caused it.
  for (const auto& c : cases) EXPECT_EQ(strip_line_end(c.line), c.password) << c.line;
}

TEST(SetupPrompt, Utf8Check) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain ascii", true},
      {"密码🔑é", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong three-byte form
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xFF", false},
      {"ok\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace korvel::setup
