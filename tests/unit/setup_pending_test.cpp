/*
 * Checks the pending-record format. serialize_pending writes compact JSON with config before
 * marker and the settings in a fixed member order. deserialize_pending reads the record back
 * strictly, reporting each error with a line and column.
 */
#include <gtest/gtest.h>

#include <string>

#include "setup/pending.hpp"
#include "support/json_reader.hpp"

namespace korvel::setup {
namespace {

// Same length as a stored marker, 43 characters.
const std::string kMarker = "sR9SAVvicOWkqJzi03T-hb-w96TaJePSvdd6ketpHMc";

// The default settings exactly as serialized: members in declaration order, no spaces.
std::string default_config_json() {
  return R"({"listen":"127.0.0.1:8787","public_url":"http://127.0.0.1:8787","database":"sqlite","database_url":"",)"
         R"("registration":false,"backup_enabled":true,"backup_hours":12,"backup_days":60,"backup_max_mb":2048,)"
         R"("audit_days":90,"quota_mb":75,"tls_cert":"","tls_key":""})";
}

TEST(SetupPending, WritesTheCompactRecordAndReadsItBack) {
  Pending pending{config::default_config(), kMarker};
  pending.config.public_url = "https://sync.example.org/";
  pending.config.database_url = "postgres://u:p\"w@h/db";
  pending.config.audit_days = -1;
  const std::string bytes = serialize_pending(pending);
  std::string expected = default_config_json();
  // The replaced spans are 21, 17 and 15 characters, the exact lengths of the default texts they
  // replace. The quote in database_url comes out escaped, and a negative audit_days is written as
  // is.
  expected.replace(expected.find("http://127.0.0.1:8787"), 21, "https://sync.example.org/");
  expected.replace(expected.find(R"("database_url":"")"), 17, R"("database_url":"postgres://u:p\"w@h/db")");
  expected.replace(expected.find(R"("audit_days":90)"), 15, R"("audit_days":-1)");
  EXPECT_EQ(bytes, R"({"config":)" + expected + R"(,"marker":")" + kMarker + R"("})");
  EXPECT_EQ(deserialize_pending(bytes), pending);
}

TEST(SetupPending, AcceptedForms) {
  // An empty config object reads back as the default settings, and an unknown top-level member is
  // passed over.
  const std::string config = default_config_json();
  const std::string marker = "\"" + kMarker + "\"";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"members in another order", R"({"marker":)" + marker + R"(,"config":)" + config + "}"},
      {"an extra member is passed over", R"({"note":{"x":[1,2]},"config":{},"marker":)" + marker + "}"},
      {"the array form", "[" + config + "," + marker + "]"},
      {"whitespace around the value", " \t\r\n{\"config\":{},\"marker\":" + marker + "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Pending p = deserialize_pending(c.text);
    EXPECT_EQ(p.marker, kMarker);
    EXPECT_EQ(p.config, config::default_config());
  }
}

TEST(SetupPending, RefusedForms) {
  // Unknown members inside config are refused, although extra top-level members are passed over.
  // Columns count the characters read so far: {"marker":"a"} is 14 characters and reports column
  // 14, and the empty text reports column 0.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"marker":"a"})", "missing field `config` at line 1 column 14"},
      {"{}", "missing field `config` at line 1 column 2"},
      {R"({"config":{}})", "missing field `marker` at line 1 column 13"},
      {R"({"config":{},"marker":"a","marker":"b"})", "duplicate field `marker` at line 1 column 34"},
      {R"({"config":{},"marker":5})", "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"({"config":{"lisen":"x"},"marker":"a"})",
       "unknown field `lisen`, expected one of `listen`, `public_url`, `database`, `database_url`, "
       "`registration`, `backup_enabled`, `backup_hours`, `backup_days`, `backup_max_mb`, `audit_days`, "
       "`quota_mb`, `tls_cert`, `tls_key` at line 1 column 18"},
      {R"([{}])", "invalid length 1, expected struct Pending with 2 elements at line 1 column 4"},
      {R"([{},"a","b"])", "trailing characters at line 1 column 9"},
      {R"([{},"a",])", "trailing comma at line 1 column 9"},
      {R"({"config":{},"marker":"a"}x)", "trailing characters at line 1 column 27"},
      {R"("text")", "invalid type: string \"text\", expected struct Pending at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Accepting any row fails the test, and an exception other than JsonError escapes and fails it
    // too.
    try {
      deserialize_pending(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const support::JsonError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace korvel::setup
