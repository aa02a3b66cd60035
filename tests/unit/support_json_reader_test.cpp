/*
 * Tests the strict JSON reader and the writer. Syntax refusals are checked with their line and
 * column, along with typed scalar reads and record decoding through decode_record with a field
 * path and category. Skipping and capturing values are covered, and so is the writer's escaping.
 * Free-form text goes through parse_json_strict, and typed reads go through read_whole with a
 * callback on a JsonReader. Nearly every check compares the exact message, so any change in
 * wording or column rule shows up here.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "support/json_reader.hpp"
#include "support/json_records.hpp"
#include "support/json_writer.hpp"

using korvel::support::JsonError;
using korvel::support::JsonOptions;
using korvel::support::JsonReader;
using korvel::support::parse_json_strict;

namespace {

// Returns the JsonError message, or "accepted" when parsing succeeds, so each row compares both
// outcomes with one string.
std::string refusal(std::string_view text, JsonOptions options = {}) {
  try {
    parse_json_strict(text, options);
  } catch (const JsonError& e) {
    return e.message();
  }
  return "accepted";
}

struct Case {
  std::string input;
  std::string expected;
};

}  // namespace

// A column counts the characters consumed on its line up to and including the one that stopped the
// parse, and is 0 before any. For example, [1,] is refused at 4, the closing bracket.
TEST(JsonReader, SyntaxRefusalsWithPositions) {
  // A byte order mark is refused as a value rather than skipped. Invalid UTF-8, including bytes
  // encoding a surrogate, is reported at the string's closing quote.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"+1", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 6"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.input), c.expected) << c.input;
  // 127 nested arrays fit within the default limit, one fewer than the refused 128.
  EXPECT_EQ(refusal(std::string(127, '[') + std::string(127, ']')), "accepted");
  EXPECT_EQ(refusal("[[[]]]", {.max_depth = 3}), "accepted");
  // With max_depth 3, three arrays pass and the fourth opening bracket, column 4, is refused.
  EXPECT_EQ(refusal("[[[[]]]]", {.max_depth = 3}), "recursion limit exceeded at line 1 column 4");
}

// Long strings are scanned eight bytes at a time: a byte that ends or breaks the run is found at
// every offset, with the same text and position as anywhere else.
TEST(JsonReader, LongStringsFindEveryStopWherever) {
  // 24 bytes span three eight-byte blocks, so moving the inserted piece through every offset
  // places it at each position inside a block and at each boundary.
  const std::string run(24, 'a');
  for (std::size_t at = 0; at < run.size(); ++at) {
    auto with = [&](std::string_view piece) {
      return "\"" + run.substr(0, at) + std::string(piece) + run.substr(at) + "\"";
    };
    // The opening quote is column 1, so a byte inserted after at letters sits at column at + 2; at
    // = 0 gives 2.
    const std::string column = std::to_string(at + 2);
    EXPECT_EQ(refusal(with("\x01")),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    // Invalid UTF-8 is reported at the closing quote wherever the bad byte sits: 1 quote + 24
    // letters + 2 inserted bytes + 1 quote = column 28.
    EXPECT_EQ(refusal(with("\x7f\xff")),
              "invalid unicode code point at line 1 column " + std::to_string(run.size() + 4));
    // An escape and a two-byte UTF-8 sequence decode to the same text at every offset.
    EXPECT_EQ(parse_json_strict(with("\\n")).get<std::string>(), run.substr(0, at) + "\n" + run.substr(at));
    EXPECT_EQ(parse_json_strict(with("\xc3\xa9")).get<std::string>(), run.substr(0, at) + "\xc3\xa9" + run.substr(at));
    // An inserted quote ends the string early. The first leftover letter is at column at + 3: the
    // opening quote, at letters, then the closing quote.
    EXPECT_EQ(refusal("\"" + run.substr(0, at) + "\"" + run.substr(at) + "\""),
              "trailing characters at line 1 column " + std::to_string(at + 3));
  }
}

// Integers that fit stay integers, INT64_MIN as signed and UINT64_MAX as unsigned. Larger values,
// exponents, fractions and -0 become doubles, and -0 keeps its sign bit. A trailing CR LF counts
// as whitespace.
TEST(JsonReader, FreeFormValues) {
  const auto v = parse_json_strict(
      " {\"u\":18446744073709551615,\"i\":-9223372036854775808,\"big\":18446744073709551616,\"e\":1e21,"
      "\"z\":-0,\"f\":12.0,\"s\":\"\\u00e9\\ud83d\\ude00/\\\"\",\"a\":[null,true,false],\"o\":{}}\r\n");
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["u"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_EQ(v["i"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["e"].get<double>(), 1e21);
  EXPECT_TRUE(v["z"].is_number_float());
  EXPECT_TRUE(std::signbit(v["z"].get<double>()));
  EXPECT_TRUE(v["f"].is_number_float());
  // The escaped code point and the surrogate pair come back as UTF-8, and the escaped slash and
  // quote come back as themselves.
  EXPECT_EQ(v["s"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/\"");
  EXPECT_EQ(v["a"].dump(), "[null,true,false]");
  EXPECT_EQ(v["o"].dump(), "{}");

  // The same text as free-form value but with repeated keys allowed: the last one wins.
  EXPECT_EQ(parse_json_strict("{\"a\":1,\"a\":2}", {.refuse_duplicate_keys = false}).dump(), "{\"a\":2}");
}

// Scalars of the wrong kind or range: the found value as the refusal shows it, positioned after
// the token that was read.
TEST(JsonReader, TypedScalarRefusals) {
  // Selects which typed read each row performs.
  enum Kind { text, flag, u64, i64, u32 };
  struct Scalar {
    Kind kind;
    std::string input;
    std::string expected;
  };
  // Floats are shown in full decimal form with .0 when integral, so 1e21 prints as
  // 1000000000000000000000.0. Integers beyond the 64-bit ranges were already read as floats and
  // fail on type. An in-range integer of the wrong sign or width fails on value instead. Scalars
  // are positioned just after their token, while a sequence or map is positioned before its
  // opening bracket, as with [1] at 0 and " {}" at 1.
  const Scalar cases[] = {
      {u64, "12.0", "invalid type: floating point `12.0`, expected u64 at line 1 column 4"},
      {u64, "1e21", "invalid type: floating point `1000000000000000000000.0`, expected u64 at line 1 column 4"},
      {u64, "1e-7", "invalid type: floating point `0.0000001`, expected u64 at line 1 column 4"},
      {u64, "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {u64, "0.5", "invalid type: floating point `0.5`, expected u64 at line 1 column 3"},
      {u64, "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {u64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {i64, "-9223372036854775809",
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 20"},
      {u32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {text, "null", "invalid type: null, expected a string at line 1 column 4"},
      {text, "  5", "invalid type: integer `5`, expected a string at line 1 column 3"},
      {text, "-5", "invalid type: integer `-5`, expected a string at line 1 column 2"},
      {text, "true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {text, "[1]", "invalid type: sequence, expected a string at line 1 column 0"},
      {text, " {}", "invalid type: map, expected a string at line 1 column 1"},
      {text, "", "EOF while parsing a value at line 1 column 0"},
      {text, "x", "expected value at line 1 column 1"},
      {flag, "\"a\\\"\\\\\\n\\u0001\"",
       "invalid type: string \"a\\\"\\\\\\n\\u{1}\", expected a boolean at line 1 column 15"},
      {flag, "false0", "trailing characters at line 1 column 6"},
      {flag, "fals", "EOF while parsing a value at line 1 column 4"},
  };
  // read_whole runs the callback on a reader over the whole input, and the false0 row shows it
  // refuses anything left after the value.
  for (const auto& c : cases) {
    std::string got = "accepted";
    try {
      korvel::support::read_whole(c.input, [&](JsonReader& r) {
        switch (c.kind) {
          case text:
            r.read_string();
            break;
          case flag:
            r.read_bool();
            break;
          case u64:
            r.read_u64();
            break;
          case i64:
            r.read_i64();
            break;
          case u32:
            r.read_u32();
            break;
        }
        // read_whole's result is discarded, so the callback returns 0 only to have a result.
        return 0;
      });
    } catch (const JsonError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
  // Each typed read accepts its own extreme value exactly at the bound.
  JsonReader limits("[18446744073709551615, -9223372036854775808, 4294967295]");
  limits.begin_array("a sequence");
  ASSERT_TRUE(limits.next_element());
  EXPECT_EQ(limits.read_u64(), UINT64_MAX);
  ASSERT_TRUE(limits.next_element());
  EXPECT_EQ(limits.read_i64(), INT64_MIN);
  ASSERT_TRUE(limits.next_element());
  EXPECT_EQ(limits.read_u32(), UINT32_MAX);
  // next_element yields false at the closing bracket; end_array and finish then close the array
  // and the input.
  EXPECT_FALSE(limits.next_element());
  limits.end_array();
  limits.finish();
}

namespace {

// A record like the pending-initialization one: two required fields, the first itself a record
// with defaults, other members passed over.
struct Inner {
  // Defaults hold when a field is absent: the map form below omits hours, which stays 12.
  std::uint64_t hours = 12;
  std::string name = "x";
};
struct Outer {
  Inner inner;
  std::string marker;
};

// The flag marks a field that may be absent. Inner's fields are true, and an empty inner object
// raises nothing. Outer's fields are false, so a missing inner or marker is refused, in the
// sequence form as an invalid length.
constexpr std::array<korvel::support::RecordField, 2> kInnerFields{{{"hours", true}, {"name", true}}};
// The name appears in messages such as "expected struct Outer". The third flag is true only for
// Inner, which refuses unknown members, while Outer passes them over.
constexpr korvel::support::RecordLayout kInnerLayout{"struct Inner", kInnerFields, true, true};
constexpr std::array<korvel::support::RecordField, 2> kOuterFields{{{"inner", false}, {"marker", false}}};
constexpr korvel::support::RecordLayout kOuterLayout{"struct Outer", kOuterFields, false, true};

// decode_record calls the callback with the index of each field it meets, in either the map or the
// sequence form, and the callback reads that field's value from r. Index 0 recurses into Inner
// with the same reader.
Outer read_outer(JsonReader& r) {
  Outer out;
  korvel::support::decode_record(r, kOuterLayout, [&](std::size_t i) {
    if (i == 1) {
      out.marker = r.read_string();
      return;
    }
    korvel::support::decode_record(r, kInnerLayout, [&](std::size_t j) {
      if (j == 0) out.inner.hours = r.read_u64();
      if (j == 1) out.inner.name = r.read_string();
    });
  });
  return out;
}

}  // namespace

// Each refusal carries a dotted path of member names and element indices to where it happened,
// empty at the top level. Its category is syntax for grammar faults, data for type and field
// faults, and eof for truncated input.
TEST(JsonReader, RecordRefusalsCarryPositionAndPath) {
  struct RecordCase {
    std::string input;
    std::string expected;
    std::string path;
    JsonError::Category category;
  };
  using Cat = JsonError::Category;
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The most a member of the outermost object may nest.
  const std::string fits = std::string(126, '[') + std::string(126, ']');
  // The path of the depth refusal runs through x and then index 0 at each of the 126 levels that
  // fit inside the outer object.
  std::string deep_path = "x";
  for (int level = 0; level < 126; ++level) deep_path += ".0";
  // In the deep row, column 132 is the five characters of {"x": plus the 127th bracket. In the row
  // with two fits values, both 126-deep values pass the depth limit: the skipped x, and inner's
  // first element, which fails on type at column 267, just before its bracket. An extra element in
  // the sequence form is refused as trailing characters.
  const RecordCase cases[] = {
      {"{}", "missing field `inner` at line 1 column 2", "", Cat::data},
      {"{\"marker\":\"m\"}", "missing field `inner` at line 1 column 14", "", Cat::data},
      {"{\"inner\":{}}", "missing field `marker` at line 1 column 12", "", Cat::data},
      {"{\"marker\":\"a\",\"marker\":\"b\"}", "duplicate field `marker` at line 1 column 22", "", Cat::data},
      {"{\"inner\":{\"hours\":1,\"hours\" :2}}", "duplicate field `hours` at line 1 column 28", "inner", Cat::data},
      {"{\"inner\":{\"hour\":1}}", "unknown field `hour`, expected `hours` or `name` at line 1 column 16", "inner",
       Cat::data},
      {"{\"inner\":{\"hours\":\"1\"}}", "invalid type: string \"1\", expected u64 at line 1 column 21", "inner.hours",
       Cat::data},
      {"{\"inner\":[1,\"a\",3]}", "trailing characters at line 1 column 17", "inner", Cat::syntax},
      {"{\"inner\":[1,\"a\",]}", "trailing comma at line 1 column 17", "inner", Cat::syntax},
      {"{\"inner\":[1,\"a\"],\"marker\":5}", "invalid type: integer `5`, expected a string at line 1 column 27",
       "marker", Cat::data},
      {"{\"inner\":[\"1\"]}", "invalid type: string \"1\", expected u64 at line 1 column 13", "inner.0", Cat::data},
      {"[{}]", "invalid length 1, expected struct Outer with 2 elements at line 1 column 4", "", Cat::data},
      {"[{}, \"m\", 3]", "trailing characters at line 1 column 11", "", Cat::syntax},
      {"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1", "", Cat::data},
      {"\"hello\"", "invalid type: string \"hello\", expected struct Outer at line 1 column 7", "", Cat::data},
      // A member passed over is read by the same grammar, depth limit and texts as a value.
      {"{\"x\":[1,],\"inner\":{}}", "trailing comma at line 1 column 9", "x", Cat::syntax},
      {"{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11", "x.a", Cat::syntax},
      {"{\"x\":{\"a\":1,\"a\":2}}", "duplicate field `a` at line 1 column 15", "x", Cat::data},
      {"{\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 8", "x", Cat::syntax},
      {"{\"x\":" + deep + "}", "recursion limit exceeded at line 1 column 132", deep_path, Cat::syntax},
      {"{\"x\":" + fits + ",\"inner\":" + fits + "}", "invalid type: sequence, expected u64 at line 1 column 267",
       "inner.0", Cat::data},
      {"{\"inner\":{", "EOF while parsing an object at line 1 column 10", "inner", Cat::eof},
  };
  for (const auto& c : cases) {
    try {
      korvel::support::read_whole(c.input, read_outer);
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.message(), c.expected) << c.input;
      EXPECT_EQ(e.path(), c.path) << c.input;
      EXPECT_EQ(e.category(), c.category) << c.input;
    }
  }

  // Accepted forms: any member order, extra members passed over whatever they nest, the
  // sequence form, whitespace around everything.
  const Outer a =
      korvel::support::read_whole("{\"marker\":\"m\", \"x\":" + fits + ", \"inner\":{\"name\":\"n\"}}\n", read_outer);
  // hours keeps its default because the map form omitted it.
  EXPECT_EQ(a.marker, "m");
  EXPECT_EQ(a.inner.hours, 12u);
  EXPECT_EQ(a.inner.name, "n");
  // In the sequence form Inner takes [7] and leaves name at its default.
  const Outer b = korvel::support::read_whole(" [ [7] , \"m\" ] ", read_outer);
  EXPECT_EQ(b.inner.hours, 7u);
  EXPECT_EQ(b.inner.name, "x");
}

// Formats that pass unknown members over at any depth still read them by the same grammar and
// texts; only the depth (and repeated keys) go unchecked.
TEST(JsonReader, SkippedWithoutDepthCountKeepsTheGrammar) {
  // free_skips applies only to values passed over by skip_value.
  const JsonOptions unbounded{.free_skips = true};
  auto skipped = [&](const std::string& text) {
    try {
      korvel::support::read_whole(
          text,
          [](JsonReader& r) {
            r.skip_value();
            return 0;
          },
          unbounded);
    } catch (const JsonError& e) {
      return e.message();
    }
    return std::string("accepted");
  };
  // 100000 levels, far past the default limit of 127 arrays, pass when skipped.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(skipped(deep), "accepted");
  // A repeated key inside a skipped value is not refused.
  EXPECT_EQ(skipped("[{\"a\":1,\"a\":[{}]}]"), "accepted");
  for (const std::string text :
       {"[1,]", "{\"a\":1,}", "[", "[1,", "{", "{\"a\":1,", "{\"a\" 1}", "[{\"a\":1]", "{1:2}", "{\"a\":1 \"b\":2}",
        "[\"\xff\"]", "[\"\\u12g4\"]", "[tru]", "[01]", "[[[]],{\"x\":[1 2]}]", "[,1]", "{,}"}) {
    // Every grammar refusal must match the free-form parser's text and position when it also
    // allows repeated keys.
    EXPECT_EQ(skipped(text), refusal(text, {.refuse_duplicate_keys = false})) << text;
  }
}

// capture_value returns the value's source text unchanged, with its inner whitespace and escapes,
// and still counts depth against max_depth.
TEST(JsonReader, CaptureKeepsRawTextAndCountsDepth) {
  JsonReader r("{\"data\": {\"a\" : [1, \"\\u0041\"]}, \"type\":\"T\"}");
  r.begin_object("map");
  ASSERT_EQ(r.next_key(), "data");
  EXPECT_EQ(r.capture_value(), "{\"a\" : [1, \"\\u0041\"]}");
  ASSERT_EQ(r.next_key(), "type");
  EXPECT_EQ(r.read_string(), "T");
  // next_key yields no key at the closing brace.
  EXPECT_FALSE(r.next_key());
  r.end_object();
  r.finish();

  // With max_depth 2, the object and the outer array fill the limit, so the inner array's bracket
  // at column 7 is refused during capture.
  JsonReader shallow("{\"d\":[[]]}", {.max_depth = 2});
  shallow.begin_object("map");
  shallow.next_key();
  try {
    shallow.capture_value();
    ADD_FAILURE() << "nesting past the limit was captured";
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "recursion limit exceeded at line 1 column 7");
  }
}

// Variant lists say "one of" with commas. Field lists name a single field plainly, join two with
// "or", and say there are none for an empty list.
TEST(JsonReader, FieldListTexts) {
  using korvel::support::unknown_field_text;
  using korvel::support::unknown_variant_text;
  const std::array<std::string_view, 5> tags{"Header", "User", "Bundle", "Event", "End"};
  EXPECT_EQ(unknown_variant_text("user", tags),
            "unknown variant `user`, expected one of `Header`, `User`, `Bundle`, `Event`, `End`");
  EXPECT_EQ(unknown_field_text("b", std::span(tags).first(1)), "unknown field `b`, expected `Header`");
  EXPECT_EQ(unknown_field_text("b", {}), "unknown field `b`, there are no fields");
}

TEST(JsonWriter, EscapesMinimally) {
  EXPECT_EQ(korvel::support::json_string(std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9\0", 16)),
            "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\\u0000\"");
  // What the writer produces, the reader gives back.
  std::string all;
  // All 128 ASCII bytes plus a three-byte UTF-8 character must round-trip through the writer and
  // the strict reader.
  for (int c = 0; c < 128; ++c) all += static_cast<char>(c);
  all += "\xe4\xb8\xad";
  EXPECT_EQ(parse_json_strict(korvel::support::json_string(all)).get<std::string>(), all);
}
