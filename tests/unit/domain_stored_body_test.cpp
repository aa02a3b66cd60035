// The stored form of a bundle body: what it takes, and that what it reads is what the strict
// JSON reader reads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "domain/stored_body.hpp"
#include "support/json_reader.hpp"

using namespace korvel;

namespace {

// Builds a body in the single member order and spacing the reader takes: ciphertext,
// format_version, nonce, sha256, with no blanks. Arguments are raw JSON texts, so strings carry
// their quotes and the version is an unquoted number.
std::string stored(const std::string& ciphertext, const std::string& version = "1",
                   const std::string& nonce = "\"bm9uY2Vub25jZTEy\"", const std::string& sha256 = "\"ab12\"") {
  return "{\"ciphertext\":" + ciphertext + ",\"format_version\":" + version + ",\"nonce\":" + nonce +
         ",\"sha256\":" + sha256 + "}";
}

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

TEST(StoredBody, TakesItsFormAndReadsWhatTheReaderReads) {
  // Each case pairs a body with the member texts read_stored_body must return, quotes included,
  // plus the parsed version.
  struct Case {
    std::string body;
    std::string ciphertext;  // JSON texts of the members
    std::string version_text;
    std::uint64_t version;
  };
  std::string printable;
  // Printable ASCII without quote and backslash: the bytes a ciphertext may hold unescaped.
  for (int c = 0x20; c <= 0x7e; ++c) {
    if (c != '"' && c != '\\') printable += static_cast<char>(c);
  }
  std::vector<Case> cases = {
      {stored("\"QUJD\""), "\"QUJD\"", "1", 1},
      {stored("\"\"", "0", "\"\"", "\"\""), "\"\"", "0", 0},
      {stored(in_quotes(printable), "16"), in_quotes(printable), "16", 16},
      {stored("\"x\"", "123456789012345678"), "\"x\"", "123456789012345678", 123456789012345678u},  // 18 digits
      {stored("\"x\"", "999999999999999999"), "\"x\"", "999999999999999999", 999999999999999999u},
      {stored(in_quotes(std::string(100'003, 'A'))), in_quotes(std::string(100'003, 'A')), "1", 1},
  };
  // Lengths around the eight-byte steps of the scan.
  for (std::size_t n = 0; n < 20; ++n) {
    // n from 0 to 19 puts the closing quote at every offset across the first few eight-byte
    // blocks.
    cases.push_back({stored(in_quotes(std::string(n, 'Q'))), in_quotes(std::string(n, 'Q')), "1", 1});
  }
  for (const auto& c : cases) {
    const auto m = domain::read_stored_body(c.body);
    ASSERT_TRUE(m) << c.body.substr(0, 80);
    EXPECT_EQ(m->ciphertext, c.ciphertext);
    EXPECT_EQ(m->format_version, c.version_text);
    EXPECT_EQ(m->version, c.version);
    // nonce and sha256 are kept as raw JSON text, so they start and end with a quote.
    EXPECT_EQ(m->nonce.front(), '"');
    EXPECT_EQ(m->sha256.back(), '"');
    // parse_json_strict is the reference: string_value of each member and the numeric version must
    // match what it reads.
    const nlohmann::json parsed = support::parse_json_strict(c.body);
    EXPECT_EQ(parsed.at("ciphertext"), std::string(domain::string_value(m->ciphertext)));
    EXPECT_EQ(parsed.at("format_version"), m->version);
    EXPECT_EQ(parsed.at("nonce"), std::string(domain::string_value(m->nonce)));
    EXPECT_EQ(parsed.at("sha256"), std::string(domain::string_value(m->sha256)));
  }
}

TEST(StoredBody, RefusesEveryOtherText) {
  // Each entry breaks one rule: version digits (19 digits, leading zero, sign, fraction, exponent,
  // empty, quoted), a non-string member, an escape or non-ASCII byte, surrounding blanks, a blank
  // after a colon, another member order, a missing or extra member, or truncated text.
  std::vector<std::string> refused = {
      "",
      "{}",
      stored("\"ab\"", "1234567890123456789"),  // 19 digits: past the limit
      stored("\"ab\"", "01"),
      stored("\"ab\"", "00"),
      stored("\"ab\"", "-1"),
      stored("\"ab\"", "+1"),
      stored("\"ab\"", "1.0"),
      stored("\"ab\"", "1e0"),
      stored("\"ab\"", ""),
      stored("\"ab\"", "\"1\""),
      stored("1"),
      stored("null"),
      stored("\"ab\"", "1", "null"),
      stored("\"ab\"", "1", "\"n\"", "7"),
      stored("\"a\\/b\""),
      stored("\"A\\u0041\""),
      stored("\"caf\xc3\xa9\""),
      " " + stored("\"ab\""),
      stored("\"ab\"") + " ",
      stored("\"ab\"") + "}",
      "{\"ciphertext\": \"A\",\"format_version\":1,\"nonce\":\"n\",\"sha256\":\"s\"}",
      "{\"format_version\":1,\"ciphertext\":\"A\",\"nonce\":\"n\",\"sha256\":\"s\"}",
      "{\"ciphertext\":\"A\",\"format_version\":1,\"nonce\":\"n\"}",
      "{\"ciphertext\":\"A\",\"format_version\":1,\"nonce\":\"n\",\"sha256\":\"s\",\"x\":1}",
      "{\"ciphertext\":\"A\",\"format_version\":1,\"nonce\":\"n\",\"sha256\":\"s\"",
      "{\"ciphertext\":\"A\",\"format_version\":1,\"nonce\":\"n\",\"sha256\":\"s",
      "{\"ciphertext\":\"A",
      "{\"ciphertext\":\"A\",\"format_version\":1",
  };
  // A byte outside printable ASCII, or a backslash, at each place around the eight-byte steps.
  for (const char bad : {'\\', '\x1f', '\x01', '\x00', '\x7f', '\x80', '\xff'}) {
    // Each bad byte is placed at offsets 0 to 19 and followed by eight more bytes, in the
    // ciphertext and again in the nonce.
    for (std::size_t n = 0; n < 20; ++n) {
      std::string text = std::string(n, 'Q') + bad + "QQQQQQQQ";
      refused.push_back(stored(in_quotes(text)));
      refused.push_back(stored("\"ab\"", "1", in_quotes(text)));
    }
  }
  for (const auto& body : refused) EXPECT_FALSE(domain::read_stored_body(body)) << body;
}

// write_stored_body takes a buffer and a ciphertext view. When the view lies inside that buffer,
// the result is expected to reuse the buffer's storage.
TEST(StoredBody, WhatTheWriterMakesTheReaderTakes) {
  // A ciphertext inside a buffer with room (the upload's own text) and one from elsewhere.
  std::string upload = "{\"format_version\":1,\"ciphertext\":\"QUJDRA==\",\"nonce\":\"n\",\"sha256\":\"s\"}";
  // Reserving 4096 bytes leaves room for the stored form to be built in place.
  upload.reserve(4096);
  const char* own = upload.data();
  // 10 bytes is the quoted ciphertext "QUJDRA==" with both quotes.
  const std::string_view inside = std::string_view(upload).substr(upload.find("\"QUJD"), 10);
  const std::string in_place = domain::write_stored_body(std::move(upload), inside, "1", "\"n\"", "\"s\"");
  // The same data pointer shows the result was built in the moved buffer, not a new allocation.
  EXPECT_EQ(in_place.data(), own);
  // An empty buffer with a literal view takes the other path; both paths must give identical text.
  const std::string apart = domain::write_stored_body({}, "\"QUJDRA==\"", "1", "\"n\"", "\"s\"");
  for (const std::string& text : {in_place, apart}) {
    EXPECT_EQ(text, stored("\"QUJDRA==\"", "1", "\"n\"", "\"s\""));
    const auto read = domain::read_stored_body(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(domain::string_value(read->ciphertext), "QUJDRA==");
    EXPECT_EQ(read->version, 1u);
  }
}
