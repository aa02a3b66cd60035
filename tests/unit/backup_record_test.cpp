// Backup lines: the exact bytes written, the forms read back, and the refusal texts.
#include <gtest/gtest.h>

#include <string>

#include "backup/record.hpp"
#include "support/json_reader.hpp"

namespace korvel::backup {
namespace {

// Appends every write to one string and counts the calls, so tests can check both the exact bytes
// and into how many pieces write_record split a line.
class StringSink : public RecordSink {
 public:
  void write(std::string_view bytes) override {
    text.append(bytes);
    ++writes;
  }
  std::string text;
  int writes = 0;
};

// Returns the full line write_record produces for one record, trailing newline included.
std::string line_of(const Record& record) {
  StringSink sink;
  write_record(sink, record);
  return sink.text;
}

// Both name fields hold a quote, a backslash, a tab and CJK text to test escaping. The values
// follow the order of the members in the User line.
db::User sample_user() {
  return db::User{"0b7c2a64-8d3e-4f4e-9a52-2f1f0c7d6b10",
                  "a\"b\\c\td中",
                  "a\"b\\c\td中",
                  "x@example.com",
                  "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA",
                  "admin",
                  "active",
                  1700000000,
                  3,
                  2,
                  ""};
}

db::Event sample_event() {
  return db::Event{"e1", 1700000001, "u1", "d1", "upload", "skins", -5, 7, 1024, "x\x01\x7f/y", "127.0.0.1"};
}

TEST(BackupRecord, WritesExactCompactLines) {
  EXPECT_EQ(line_of(Header{1, 1700000000}), "{\"type\":\"Header\",\"data\":{\"format\":1,\"created\":1700000000}}\n");
  EXPECT_EQ(line_of(End{2, 0, 5}), "{\"type\":\"End\",\"data\":{\"users\":2,\"bundles\":0,\"events\":5}}\n");
  EXPECT_EQ(
      line_of(sample_user()),
      "{\"type\":\"User\",\"data\":{\"id\":\"0b7c2a64-8d3e-4f4e-9a52-2f1f0c7d6b10\",\"name\":\"a\\\"b\\\\c\\td中\","
      "\"name_key\":\"a\\\"b\\\\c\\td中\",\"email\":\"x@example.com\","
      "\"pass\":\"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA\",\"role\":\"admin\",\"status\":\"active\","
      "\"created\":1700000000,\"revision\":3,\"key_generation\":2,\"envelope\":\"\"}}\n");
  EXPECT_EQ(line_of(sample_event()),
            "{\"type\":\"Event\",\"data\":{\"id\":\"e1\",\"at\":1700000001,\"user_id\":\"u1\",\"device_id\":\"d1\","
            "\"action\":\"upload\",\"namespace\":\"skins\",\"status\":-5,\"generation\":7,\"bytes\":1024,"
            "\"detail\":\"x\\u0001\x7f/y\",\"source_ip\":\"127.0.0.1\"}}\n");
  const db::Bundle bundle{"u1", "config", 4, "{\"format_version\":1}\n\b\f\r", 12, "d1", -1};
  EXPECT_EQ(
      line_of(bundle),
      "{\"type\":\"Bundle\",\"data\":{\"user_id\":\"u1\",\"namespace\":\"config\",\"generation\":4,"
      "\"body\":\"{\\\"format_version\\\":1}\\n\\b\\f\\r\",\"byte_size\":12,\"device_id\":\"d1\",\"updated\":-1}}\n");
}

// A one-mebibyte body with a quote at offset 1000 must reach the sink in more than 20 writes. So
// the body is escaped and passed on in pieces rather than built as one string, and the line still
// reads back equal to the bundle.
TEST(BackupRecord, LargeValuesAreNotAssembledInOneWrite) {
  db::Bundle bundle{"u1", "skins", 1, std::string(1 << 20, 'A'), 1, "d", 0};
  bundle.body[1000] = '"';
  StringSink sink;
  write_record(sink, bundle);
  EXPECT_GT(sink.writes, 20);
  EXPECT_EQ(std::get<db::Bundle>(read_record(sink.text)), bundle);
}

// Integer extremes round-trip: the smallest int64 as created, the largest int64 as generation, and
// the largest uint64 as users.
TEST(BackupRecord, EveryWrittenLineReadsBack) {
  const Record records[] = {Header{1, -9223372036854775807 - 1}, sample_user(), sample_event(),
                            db::Bundle{"u", "lexicon", 9223372036854775807, "{}", 0, "", 0},
                            End{18446744073709551615u, 0, 1}};
  for (const Record& r : records) EXPECT_EQ(read_record(line_of(r)), r) << line_of(r);
}

// The reader accepts data before type, spaces and a CRLF ending, unknown members that it skips
// even with duplicate keys inside, a type given as an object with one key, and a two-element array
// of tag and data. data may also be an array of fields in order. An Event given as ten fields or
// lacking source_ip reads with an empty source_ip.
TEST(BackupRecord, ReadsTheOtherAcceptedForms) {
  const End end{1, 2, 3};
  const std::string user_array =
      "[\"0b7c2a64-8d3e-4f4e-9a52-2f1f0c7d6b10\",\"a\\\"b\\\\c\\td中\",\"a\\\"b\\\\c\\td中\",\"x@example.com\","
      "\"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA\",\"admin\",\"active\",1700000000,3,2,\"\"]";
  // Builds 200 nested levels that alternate between arrays and objects around a 0. The case below
  // puts it both as an unknown top-level member and as an unknown member of data, and still
  // expects the record to read.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += i % 2 ? "{\"k\":" : "[";
  deep += "0";
  for (int i = 199; i >= 0; --i) deep += i % 2 ? "}" : "]";
  struct Case {
    std::string line;
    Record expected;
  };
  const Case cases[] = {
      {"{\"data\":{\"users\":1,\"bundles\":2,\"events\":3},\"type\":\"End\"}", end},
      {" { \"type\" : \"End\" , \"data\" : { \"events\" : 3 , \"bundles\" : 2 , \"users\" : 1 } } \r\n", end},
      {"{\"x\":{\"a\":1,\"a\":[]},\"type\":\"End\",\"data\":{\"users\":1,\"bundles\":2,\"events\":3}}", end},
      {"{\"type\":{\"End\":null},\"data\":{\"users\":1,\"bundles\":2,\"events\":3}}", end},
      {"[\"End\",{\"users\":1,\"bundles\":2,\"events\":3}]", end},
      {"{\"x\":" + deep + ",\"type\":\"End\",\"data\":{\"users\":1,\"bundles\":2,\"events\":3,\"y\":" + deep + "}}",
       end},
      {"{\"type\":\"User\",\"data\":" + user_array + "}", sample_user()},
      {"{\"data\":" + user_array + ",\"type\":\"User\"}", sample_user()},
      {"{\"type\":\"Event\",\"data\":[\"e1\",1,\"u\",\"d\",\"login\",\"\",200,0,0,\"\"]}",
       db::Event{"e1", 1, "u", "d", "login", "", 200, 0, 0, "", ""}},
      {"{\"type\":\"Event\",\"data\":{\"id\":\"e1\",\"at\":1,\"user_id\":\"u\",\"device_id\":\"d\",\"action\":"
       "\"login\","
       "\"namespace\":\"\",\"status\":200,\"generation\":0,\"bytes\":0,\"detail\":\"\"}}",
       db::Event{"e1", 1, "u", "d", "login", "", 200, 0, 0, "", ""}},
      {"{\"type\":\"Header\",\"data\":{\"format\":2,\"created\":0}}", Header{2, 0}},
  };
  // A JsonError becomes a test failure that names the line, so one refused case does not stop the
  // cases after it.
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(read_record(c.line), c.expected) << c.line;
    } catch (const support::JsonError& e) {
      ADD_FAILURE() << c.line << ": " << e.what();
    }
  }
}

// Returns text() of the error, without its position, or "(accepted)" when the line reads. A line
// that is accepted by mistake then shows up as a mismatch instead of escaping the test.
std::string refusal(const std::string& line) {
  try {
    read_record(line);
  } catch (const support::JsonError& e) {
    return e.text();
  }
  return "(accepted)";
}

TEST(BackupRecord, RefusalTexts) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  const std::string end_data = "{\"users\":1,\"bundles\":2,\"events\":3}";
  const std::string event10 = "[\"e1\",1,\"u\",\"d\",\"login\",\"\",200,0,0,\"\"";
  struct Case {
    std::string line;
    std::string text;
  };
  // The texts pin the wording of each refusal: empty input, content after the record, nesting too
  // deep, wrong types, integers out of range, missing or repeated fields, an unknown tag, and
  // sequences of the wrong length. A twelve-field Event is refused as trailing characters when
  // type comes first, but by its length when data comes first.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"\n", "EOF while parsing a value"},
      {"{\"type\":\"End\",\"data\":" + end_data + "}{}", "trailing characters"},
      {"{\"data\":{\"y\":" + deep + "},\"type\":\"End\"}", "recursion limit exceeded"},
      {"{\"type\":\"Event\",\"data\":{\"id\":\"e1\",\"at\":1,\"user_id\":\"u\",\"device_id\":\"d\",\"action\":\"a\","
       "\"namespace\":\"\",\"status\":1,\"generation\":0,\"bytes\":0,\"detail\":\"\",\"source_ip\":null}}",
       "invalid type: null, expected a string"},
      {"{\"type\":\"User\",\"data\":{\"id\":\"a\",\"name\":\"b\",\"name_key\":\"b\",\"email\":\"\",\"pass\":\"\","
       "\"role\":\"user\",\"status\":\"active\",\"created\":1,\"revision\":1,\"key_generation\":0}}",
       "missing field `envelope`"},
      {"{\"type\":\"User\",\"data\":{\"id\":\"a\",\"id\":\"b\"}}", "duplicate field `id`"},
      {"{\"type\":\"user\",\"data\":{}}",
       "unknown variant `user`, expected one of `Header`, `User`, `Bundle`, `Event`, `End`"},
      {"{\"type\":\"Header\",\"data\":{\"format\":1.0,\"created\":0}}",
       "invalid type: floating point `1.0`, expected u32"},
      {"{\"type\":\"Header\",\"data\":{\"format\":-1,\"created\":0}}", "invalid value: integer `-1`, expected u32"},
      {"{\"type\":\"Header\",\"data\":[1,0]}", "invalid type: sequence, expected struct variant Record::Header"},
      {"{\"type\":\"User\",\"data\":[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",1,2,3]}",
       "invalid length 10, expected struct User with 11 elements"},
      {"{\"type\":\"Event\",\"data\":" + event10 + ",\"x\",\"y\"]}", "trailing characters"},
      {"{\"type\":\"Event\",\"data\":" + event10 + ",\"x\",]}", "trailing comma"},
      {"{\"data\":" + event10 + ",\"x\",\"y\"],\"type\":\"Event\"}",
       "invalid length 12, expected 11 elements in sequence"},
      {"{\"type\":\"End\"}", "missing field `data`"},
      {"{\"data\":" + end_data + "}", "missing field `type`"},
      {"{}", "missing field `type`"},
      {"{\"type\":\"End\",\"type\":\"End\",\"data\":" + end_data + "}", "duplicate field `type`"},
      {"{\"type\":\"End\",\"data\":" + end_data + ",\"data\":" + end_data + "}", "duplicate field `data`"},
      {"{\"type\":5,\"data\":" + end_data + "}", "expected value"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum Record"},
      {"[\"End\"]", "invalid length 1, expected adjacently tagged enum Record"},
      {"[]", "invalid length 0, expected adjacently tagged enum Record"},
      {"[5," + end_data + "]", "invalid type: integer `5`, expected variant identifier"},
      {"[\"End\"," + end_data + ",1]", "trailing characters"},
      {"{\"type\":\"End\",\"data\":{\"users\":-1,\"bundles\":2,\"events\":3}}",
       "invalid value: integer `-1`, expected u64"},
      {"{\"type\":\"Bundle\",\"data\":{\"generation\":9223372036854775808}}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{\"type\":\"Bundle\",\"data\":5}", "invalid type: integer `5`, expected struct Bundle"},
      {"{\"type\":\"End\",\"data\":" + end_data + "} {\"type\":\"End\",\"data\":" + end_data + "}",
       "trailing characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.line), c.text) << c.line;
}

// what() is text() followed by " at line L column C".
TEST(BackupRecord, RefusalsCarryTheirPosition) {
  try {
    read_record("{\"type\":\"user\",\"data\":{}}");
    FAIL();
  } catch (const support::JsonError& e) {
    EXPECT_EQ(e.line(), 1u);
    EXPECT_EQ(std::string(e.what()),
              "unknown variant `user`, expected one of `Header`, `User`, `Bundle`, `Event`, `End` at line 1 column " +
                  std::to_string(e.column()));
  }
  // Content held before the tag is reported where it stands in the line.
  try {
    // Here data comes before type, and the reported column, 21, is where true ends within the
    // line, not a position inside some held copy.
    read_record("{\"data\":{\"users\":true},\"type\":\"End\"}");
    FAIL();
  } catch (const support::JsonError& e) {
    EXPECT_EQ(e.text(), "invalid type: boolean `true`, expected u64");
    EXPECT_EQ(e.column(), 21u);
  }
}

}  // namespace
}  // namespace korvel::backup
