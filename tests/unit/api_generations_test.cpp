#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.hpp"
#include "api/generations.hpp"

using namespace korvel::api;
using korvel::net::Request;

namespace {

// The generation named, or nullopt when the request is refused with the 428.
std::optional<std::int64_t> named(const std::vector<std::string>& if_match_values) {
  Request request;
  request.headers.push_back({"accept", "application/json"});
  for (const auto& value : if_match_values) request.headers.push_back({"if-match", value});
  try {
    return parse_if_match(request);
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 428);
    EXPECT_EQ(e.message, "缺少有效 If-Match generation");
    EXPECT_FALSE(e.generation);
    return std::nullopt;
  }
}

}  // namespace

TEST(ParseIfMatch, Grammar) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> generation;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"\"7\"", 7},
      {"W/\"7\"", 7},
      {"W/W/\"7\"", 7},  // the weak prefix may repeat
      {"\"\"7\"\"", 7},  // every quote at either end goes
      {"\"7", 7},        // quotes need not balance
      {"  \"7\"\t", 7},  // blanks and tabs around the value
      {"007", 7},        // leading zeros
      {"+7", 7},
      {"-0", 0},
      {"9007199254740990", 9007199254740990},
      {"9007199254740991", std::nullopt},  // one past the largest that may be named
      {"9223372036854775807", std::nullopt},
      {"9223372036854775808", std::nullopt},  // overflows 64 bits
      {"-1", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
      {"W/", std::nullopt},
      {"*", std::nullopt},
      {"\" 7\"", std::nullopt},  // a blank inside the quotes
      {"W/ \"7\"", std::nullopt},
      {"w/\"7\"", std::nullopt},  // the prefix is case-sensitive
      {"\"W/7\"", std::nullopt},  // the prefix only counts before the quotes
      {"7 8", std::nullopt},
      {"\"1\", \"2\"", std::nullopt},  // a list of values is not one generation
      {"+-7", std::nullopt},
      {"+", std::nullopt},
      {"7.0", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa7", std::nullopt},  // a non-ASCII digit (and a non-ASCII header byte)
      {"\x01"
       "7",
       std::nullopt},  // a control byte makes the whole value empty
  };
  for (const auto& c : cases) EXPECT_EQ(named({c.value}), c.generation) << "If-Match: " << c.value;
}

TEST(ParseIfMatch, OnlyTheFirstHeaderCounts) {
  EXPECT_EQ(named({}), std::nullopt);
  EXPECT_EQ(named({"3", "oops"}), 3);
  EXPECT_EQ(named({"oops", "3"}), std::nullopt);
}

TEST(JsonWithGeneration, CompactBodyAndVersionHeaders) {
  struct Case {
    std::int64_t generation;
    std::string etag;
    std::string plain;
  };
  const Case cases[] = {
      {0, "\"0\"", "0"}, {7, "\"7\"", "7"}, {9007199254740991, "\"9007199254740991\"", "9007199254740991"}};
  for (const auto& c : cases) {
    nlohmann::json value = {{"ok", true}, {"generation", c.generation}};
    auto response = json_with_generation(value, c.generation);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "{\"generation\":" + c.plain + ",\"ok\":true}");
    std::vector<korvel::net::Header> expected{
        {"content-type", "application/json"}, {"etag", c.etag}, {"x-sync-generation", c.plain}};
    ASSERT_EQ(response.headers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(response.headers[i].name, expected[i].name);
      EXPECT_EQ(response.headers[i].value, expected[i].value);
    }
  }
}
