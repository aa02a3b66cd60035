/*
 * Checks the text helpers: UTF-8 walking (counting, validating, replacing malformed sequences),
 * trimming and cleaning, ASCII case and visibility tests, hex digits, reading a string member from
 * JSON, and JSON string escaping. Malformed input is counted and replaced one replacement
 * character per malformed unit, so count_code_points and replace_invalid_utf8 agree on each row.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/json_writer.hpp"
#include "support/text.hpp"

using namespace korvel::support;

// Each row gives the code point count, validity, and the text after replace_invalid_utf8 for one
// input.
TEST(Utf8Walk, MalformedSequencesCountAsOneCharacterEach) {
  struct Case {
    std::string text;
    std::size_t code_points;
    bool valid;
    std::string replaced;
  };
  const Case cases[] = {
      {"", 0, true, ""},
      {"a\xc3\xa9\xe5\x90\x8d\xf0\x9f\x98\x80", 4, true, "a\xc3\xa9\xe5\x90\x8d\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       3, false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xed\xa0\x80", 3, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no code point
      {"\xe5\x90", 1, false, "\xEF\xBF\xBD"},                              // cut short at the end
      {"\xEF\xBF\xBD", 1, true, "\xEF\xBF\xBD"},                           // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_code_points(c.text), c.code_points) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(replace_invalid_utf8(c.text), c.replaced) << c.text;
  }
}

// ASCII is passed eight bytes at a time: a malformed byte is found at every offset.
TEST(Utf8Walk, LongAsciiRunsStillFindEveryMalformedByte) {
  const std::string run(20, 'a');
  // at runs from 0 to 20 inclusive, so the bad byte lands at every offset, including the start,
  // the end, and each eight-byte boundary.
  for (std::size_t at = 0; at <= run.size(); ++at) {
    const std::string head = run.substr(0, at), tail = run.substr(at);
    EXPECT_FALSE(is_valid_utf8(head + "\xff" + tail)) << at;
    // A sequence cut short by a following ASCII byte must be caught as well as one cut short by
    // the end of the text.
    EXPECT_FALSE(is_valid_utf8(head + "\xe5\x90" + tail)) << at;
    EXPECT_TRUE(is_valid_utf8(head + "\xe5\x90\x8d" + tail)) << at;
  }
}

TEST(TextRules, TrimCleanAndAscii) {
  // Trimming removes a multi-byte white-space character as well as space, tab and newline, and
  // keeps inner space.
  EXPECT_EQ(trim_white_space("\xe3\x80\x80 a b\t\n"), "a b");
  EXPECT_EQ(trim_white_space(" \xff "), "\xff") << "a malformed byte is not white space";
  // The control byte is dropped, the bad byte becomes a replacement character, and the limit of 3
  // then keeps "a", the replacement and "b", cutting "c".
  EXPECT_EQ(clean_text("a\x01\xff"
                       "bc",
                       3),
            "a\xEF\xBF\xBD"
            "b");
  // trim_ows trims only space and tab, leaving inner space.
  EXPECT_EQ(trim_ows(" \t v a \t"), "v a");
  EXPECT_EQ(ascii_lower("AbZ\xc3\x89"), "abz\xc3\x89") << "only A-Z change";
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-type"));
  EXPECT_FALSE(ascii_iequals("content-type", "content-typ"));
  // Non-ASCII letters are compared byte for byte, never case-folded.
  EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));
  // Space, tab and "~" count as visible; DEL and any byte above 0x7f do not.
  EXPECT_TRUE(is_visible_ascii("Bearer a\tb ~"));
  EXPECT_FALSE(is_visible_ascii("a\x7f"));
  EXPECT_FALSE(is_visible_ascii("caf\xc3\xa9"));
  EXPECT_EQ(strip_trailing_slashes("https://h///"), "https://h");
  // Every trailing slash is removed, so a lone "/" becomes empty.
  EXPECT_EQ(strip_trailing_slashes("/"), "");
}

TEST(TextRules, HexDigits) {
  const std::string all = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Worked index: "0"–"9" and "a"–"f" sit at indices 0–15 and take their index, and "A" at index
    // 16 gives 16 - 6 = 10.
    EXPECT_EQ(hex_digit_value(all[i]), static_cast<int>(i < 16 ? i : i - 6)) << all[i];
  }
  // Built with an explicit length so the NUL is included; the others sit just outside the digit
  // and letter ranges.
  for (char c : std::string("gG/:@`\0", 7)) EXPECT_EQ(hex_digit_value(c), -1) << c;
  // Each byte becomes two lowercase digits, zero bytes included, so 4 bytes give 8 characters.
  EXPECT_EQ(hex_lower(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
}

TEST(TextRules, JsonTextOnlyReadsStringMembersOfObjects) {
  // Covers a string member, a number, null, a missing key and a non-object root, all but the first
  // giving "".
  const auto v = nlohmann::json::parse(R"({"a":"x","b":1,"c":null})");
  EXPECT_EQ(json_text(v, "a"), "x");
  EXPECT_EQ(json_text(v, "b"), "");
  EXPECT_EQ(json_text(v, "missing"), "");
  EXPECT_EQ(json_text(nlohmann::json::parse(R"(["a"])"), "a"), "");
}

// One escaper for records kept byte for byte and for log lines that must stay valid JSON.
TEST(JsonString, InvalidUtf8IsKeptOrReplaced) {
  const std::string text = "q\"\\\x01\n\x7f\xc3\xa9\xff";
  // By default the control byte and newline are escaped, while DEL, valid multi-byte text and the
  // invalid byte pass through raw.
  EXPECT_EQ(json_string(text), "\"q\\\"\\\\\\u0001\\n\x7f\xc3\xa9\xff\"");
  // InvalidUtf8::replace changes only the invalid byte into a replacement character; every other
  // byte matches the default output.
  EXPECT_EQ(json_string(text, InvalidUtf8::replace), "\"q\\\"\\\\\\u0001\\n\x7f\xc3\xa9\xEF\xBF\xBD\"");
  std::string out = "x";
  // append_json_string appends to existing text rather than overwriting it.
  append_json_string(out, "\xc3\xa9", InvalidUtf8::replace);
  EXPECT_EQ(out, "x\"\xc3\xa9\"") << "valid text is written as it is";
}
