/*
 * Drives handle_setup_request end to end. The fixture gives each test a SetupState with a fresh
 * data directory and a fixed token, and send wraps headers and a body into a POST to /setup, then
 * runs the coroutine to completion. The tables pin the order of refusals: body reading first with
 * plain-text errors, then the Origin and Host guards (403), then the token (401), and last the
 * already-configured check (409), the guards answering in JSON. deserialize_input and same_token
 * are also checked directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "db_engines.hpp"
#include "setup/setup_handler.hpp"
#include "support/json_reader.hpp"
#include "support/random.hpp"

namespace korvel::setup {
namespace {

using db::testing::run;

// 43 characters; the guard table trims or extends it by one to show the whole text must match.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";

class SetupHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random directory per test keeps one test's config.json out of another.
    dir_ = std::filesystem::temp_directory_path() / ("korvel-setup-" + support::new_uuid_v4());
    std::filesystem::create_directories(dir_);
    state_ = std::make_shared<SetupState>();
    state_->data_dir = dir_;
    state_->token = kToken;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // config.json present: a request that passes every guard ends at 409 without initializing.
  void configured() { std::ofstream(dir_ / "config.json") << "{}"; }

  net::Response send(std::vector<net::Header> headers, std::string body) {
    net::Request request;
    request.method = "POST";
    request.target = "/setup";
    request.headers = std::move(headers);
    request.body_text = std::move(body);
    // The shared state and the request are captured by value, so they stay alive while run drives
    // the coroutine.
    auto state = state_;
    return run([state, request = std::move(request)]() mutable -> boost::asio::awaitable<net::Response> {
      co_return co_await handle_setup_request(state, request);
    });
  }

  std::filesystem::path dir_;
  std::shared_ptr<SetupState> state_;
};

// A body carrying all four Input members with an empty config object, varying only the token.
std::string body_with(std::string token) {
  nlohmann::json body = {
      {"token", token}, {"name", "admin"}, {"password", "secret-pass"}, {"config", nlohmann::json::object()}};
  return body.dump();
}

// Throws when the body is not JSON or lacks an error member, which fails the test.
std::string error_of(const net::Response& r) { return nlohmann::json::parse(r.body).at("error").get<std::string>(); }

TEST_F(SetupHandler, GuardsAnswerInTheirOrder) {
  configured();
  const net::Header json{"content-type", "application/json"};
  const net::Header host{"host", "127.0.0.1:8788"};
  const struct {
    const char* what;
    std::vector<net::Header> headers;
    std::string token;
    unsigned status;
  } cases[] = {
      {"no Origin, right host and token", {json, host}, kToken, 409},
      {"the page's own origin", {json, {"origin", "http://127.0.0.1:8788"}, host}, kToken, 409},
      {"an origin that is not text counts as absent", {json, {"origin", "http://\x01x"}, host}, kToken, 409},
      {"only the first Origin counts", {json, {"origin", "http://127.0.0.1:8788"}, {"origin", "x"}, host}, kToken, 409},
      {"localhost origin", {json, {"origin", "http://localhost:8788"}, host}, kToken, 403},
      {"origin with a trailing slash", {json, {"origin", "http://127.0.0.1:8788/"}, host}, kToken, 403},
      {"empty origin", {json, {"origin", ""}, host}, kToken, 403},
      {"no host", {json}, kToken, 403},
      {"empty host", {json, {"host", ""}}, kToken, 403},
      {"page opened as localhost", {json, {"host", "localhost:8788"}}, kToken, 403},
      {"a refused origin comes before a wrong token", {json, {"origin", "http://evil"}, host}, "nope", 403},
      {"wrong token", {json, host}, "nope", 401},
      {"token one character short", {json, host}, kToken.substr(1), 401},
      {"token one character long", {json, host}, kToken + "x", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const net::Response r = send(c.headers, body_with(c.token));
    EXPECT_EQ(r.status, c.status);
    // Each status maps to one fixed error text.
    const char* expected = c.status == 409   ? "已经初始化"
                           : c.status == 403 ? "请从本机配置入口操作"
                                             : "初始化口令不正确";
    EXPECT_EQ(error_of(r), expected);
    // The first response header is expected to carry the JSON content type.
    EXPECT_EQ(r.headers.at(0).value, "application/json");
  }
}

TEST_F(SetupHandler, BodyReaderRefusesBeforeAnyGuard) {
  // No host header at all: each of these must be the body reader's answer, not 403.
  const std::string prefix_parse = "Failed to parse the request body as JSON: ";
  const std::string prefix_data = "Failed to deserialize the JSON body into the target type: ";
  // Any application/json or +json media type passes, in any letter case and with parameters, and
  // 16385 bytes exceed the body limit. Columns are 1-based positions in the body: the stray x
  // after body_with(kToken) and a space sits at size + 2. A missing member is reported at the end
  // of the input, column 16 for {"password":"p"}, naming the first absent member in declaration
  // order.
  const struct {
    const char* what;
    const char* content_type;
    std::string body;
    unsigned status;
    std::string text;
  } cases[] = {
      {"no content type", nullptr, body_with(kToken), 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "text/plain", body_with(kToken), 415, "Expected request with `Content-Type: application/json`"},
      {"json without +", "application/xjson", body_with(kToken), 415,
       "Expected request with `Content-Type: application/json`"},
      {"over the limit", "application/json", std::string(16385, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"cut short", "application/json", R"({"token":)", 400,
       prefix_parse + "EOF while parsing a value at line 1 column 9"},
      {"text after the value", "application/json; charset=utf-8", body_with(kToken) + " x", 400,
       prefix_parse + "trailing characters at line 1 column " + std::to_string(body_with(kToken).size() + 2)},
      {"first missing member in order", "application/json", R"({"password":"p"})", 422,
       prefix_data + "missing field `token` at line 1 column 16"},
      {"wrong type at the top level", "Application/JSON", R"({"token":5})", 422,
       prefix_data + "token: invalid type: integer `5`, expected a string at line 1 column 10"},
      {"wrong type inside config", "application/problem+json", R"({"config":{"backup_hours":"12"}})", 422,
       prefix_data + "config.backup_hours: invalid type: string \"12\", expected u64 at line 1 column 30"},
      {"array of the wrong length", "application/json", R"(["t",{}])", 422,
       prefix_data + "invalid length 2, expected struct Input with 4 elements at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A foreign origin and no Host would draw 403 from the guards, so each row's answer has to
    // come from the body reader.
    std::vector<net::Header> headers{{"origin", "http://evil"}};
    if (c.content_type) headers.push_back({"content-type", c.content_type});
    const net::Response r = send(headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    ASSERT_FALSE(r.headers.empty());
    // Body-reader refusals are plain text, unlike the guards' JSON answers.
    EXPECT_EQ(r.headers.at(0).value, "text/plain; charset=utf-8");
  }
}

TEST(SetupInput, ReadsObjectAndArrayFormsAndPassesOverOtherMembers) {
  // Members may come in any order, and unknown ones are skipped however deeply nested. Config
  // members left out take their defaults, so backup_hours is 12. The four-element array form takes
  // members by position, config second and password last. A repeated member is refused.
  const Input object = deserialize_input(
      R"({"comment":[1,{"a":null}],"password":" pw ","name":"n","config":{"listen":"0.0.0.0:8787"},"token":"t"})");
  EXPECT_EQ(object.token, "t");
  EXPECT_EQ(object.name, "n");
  EXPECT_EQ(object.password, " pw ");
  EXPECT_EQ(object.config.listen, "0.0.0.0:8787");
  EXPECT_EQ(object.config.backup_hours, 12u);
  const Input array = deserialize_input(R"(["t",{},"n","p"])");
  EXPECT_EQ(array.config, config::default_config());
  EXPECT_EQ(array.password, "p");
  EXPECT_THROW(deserialize_input(R"({"token":"a","token":"b"})"), support::JsonError);
}

TEST(SetupToken, ComparesWholeTexts) {
  // kToken ends in Q, so its 42-character prefix plus R differs only in the last character; two
  // empty texts compare equal.
  EXPECT_TRUE(same_token(kToken, kToken));
  EXPECT_FALSE(same_token(kToken.substr(0, 42) + "R", kToken));
  EXPECT_FALSE(same_token("", kToken));
  EXPECT_TRUE(same_token("", ""));
}

}  // namespace
}  // namespace korvel::setup
