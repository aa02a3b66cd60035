// The stored-body shortcut of restores: wherever it reads a body, it gives what the strict JSON
// reader gives; every other text is left to the reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/stored_body.hpp"
#include "support/json_reader.hpp"

namespace korvel::backup {
namespace {

std::string body(const std::string& ciphertext, const std::string& version = "1",
                 const std::string& nonce = "bm9uY2U=", const std::string& sha256 = "ab12") {
  return "{\"ciphertext\":\"" + ciphertext + "\",\"format_version\":" + version + ",\"nonce\":\"" + nonce +
         "\",\"sha256\":\"" + sha256 + "\"}";
}

TEST(StoredBody, ReadsItsOwnFormAsTheReaderDoes) {
  std::vector<std::string> taken = {
      body("QUJD"),
      body(""),
      body("a+b/c=", "0"),
      body("x", "16"),
      body("x", "999999999"),
      body("printable ~}{[]: ascii"),
      body(std::string(1000, 'A') + "=="),
      body("A", "1", "", ""),
      body("x", "1234567890"),
      body("x", "999999999999999999"),
  };
  // Lengths around the eight-byte steps.
  for (std::size_t n = 0; n < 20; ++n) taken.push_back(body(std::string(n, 'Q')));
  for (const auto& text : taken) {
    const auto fast = stored_body_json(text);
    ASSERT_TRUE(fast.has_value()) << text;
    EXPECT_EQ(*fast, support::parse_json_strict(text)) << text;
  }
}

TEST(StoredBody, LeavesEveryOtherTextToTheReader) {
  std::vector<std::string> declined = {
      "",
      "{}",
      body("A\\/B"),
      body("A\\u0041"),
      body("caf\xc3\xa9"),
      body("tab\there"),
      body("A", "01"),
      body("A", "-1"),
      body("A", "1.0"),
      body("A", "1e0"),
      body("A", "1234567890123456789"),
      body("delete \x7f"),
      body("A") + " ",
      " " + body("A"),
      "{\"ciphertext\": \"A\",\"format_version\":1,\"nonce\":\"n\",\"sha256\":\"s\"}",
      "{\"format_version\":1,\"ciphertext\":\"A\",\"nonce\":\"n\",\"sha256\":\"s\"}",
      "{\"ciphertext\":\"A\",\"format_version\":1,\"nonce\":\"n\"}",
      "{\"ciphertext\":\"A\",\"format_version\":1,\"nonce\":\"n\",\"sha256\":\"s\",\"x\":1}",
      "{\"ciphertext\":\"A\",\"format_version\":1,\"nonce\":\"n\",\"sha256\":\"s\"",
      "{\"ciphertext\":\"A",
  };
  // A byte that needs the reader, at every place around the eight-byte steps.
  for (const char special : {'\\', '\x1f', '\x80', '\x00'}) {
    for (std::size_t n = 0; n < 20; ++n) {
      declined.push_back(body(std::string(n, 'Q') + std::string(1, special) + "QQQQQQQQ"));
    }
  }
  for (const auto& text : declined) EXPECT_FALSE(stored_body_json(text).has_value()) << text;
}

}  // namespace
}  // namespace korvel::backup
