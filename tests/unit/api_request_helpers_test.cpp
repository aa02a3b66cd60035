/*
 * Table-style checks of the API request helpers: cleaning text under a length cap, pulling strings
 * from headers and JSON, same-origin decisions on requests built by with_headers, splitting a
 * target into path and query, and the JSON form of error replies. Each case pairs one input with
 * its exact expected result, so a change to a helper's rules fails on the case that names that
 * input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "api/request_helpers.hpp"
#include "net/http.hpp"

using namespace korvel::api;
using korvel::net::Request;

// The cases expect the text to be cut to n characters before trimming: "  ab" with n 3 keeps "
// a", which trims to "a". Control characters, C1 ones included, are dropped without counting
// toward n. n counts code points, not bytes, so the six CJK characters are cut to three.
TEST(CleanText, CutsThenTrims) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"  ab", 3, "a"},  // leading spaces use up places, then get trimmed
      {"a\x01"
       "b",
       2, "ab"},  // control characters neither kept nor counted
      {"a\xc2\x85"
       "b",
       2, "ab"},  // U+0085 is a C1 control
      {"\xe3\x80\x80"
       "名字\xe3\x80\x80",
       80, "名字"},  // ideographic space is White_Space
      {"设备名称很长", 3, "设备名"},
      {"", 5, ""},
      {"abc", 0, ""},
      {"a\x7f"
       "b\t c",
       10, "ab c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in, c.n), c.out) << c.in;
}

// A null pointer stands for a missing header. A value passes only when every byte is visible
// ASCII, space or tab. A UTF-8 letter or a control byte yields no value at all rather than a
// cleaned string.
TEST(HeaderText, VisibleAsciiAndTabOnly) {
  std::string ok = "Bearer abc\tdef";
  std::string high = "caf\xc3\xa9";
  std::string ctl = "a\x01";
  std::string empty;
  EXPECT_EQ(header_text(&ok), ok);
  EXPECT_EQ(header_text(&empty), "");
  EXPECT_FALSE(header_text(&high));
  EXPECT_FALSE(header_text(&ctl));
  EXPECT_FALSE(header_text(nullptr));
}

// A non-string member, a missing key or a non-object root all give an empty string, so a caller
// cannot tell an absent member from an empty one.
TEST(JsonText, OnlyStringMembersOfObjects) {
  auto v = nlohmann::json::parse(R"({"a":"x","b":1,"c":null,"d":["x"]})");
  EXPECT_EQ(json_text(v, "a"), "x");
  EXPECT_EQ(json_text(v, "b"), "");
  EXPECT_EQ(json_text(v, "c"), "");
  EXPECT_EQ(json_text(v, "d"), "");
  EXPECT_EQ(json_text(v, "missing"), "");
  EXPECT_EQ(json_text(nlohmann::json::parse(R"(["a"])"), "a"), "");
}

namespace {

Request with_headers(std::vector<korvel::net::Header> headers, bool http2 = false,
                     std::optional<std::string> authority = std::nullopt) {
  Request r;
  r.method = "POST";
  r.target = "/api/v1/auth/login";
  r.headers = std::move(headers);
  r.http2 = http2;
  r.authority = std::move(authority);
  return r;
}

}  // namespace

// An origin equal to pub passes even without Host. Otherwise its scheme and host, lowercased and
// with a default port dropped, must match Host, and an origin with a path or the ftp scheme is
// refused. No origin passes and the literal null does not. An origin with non-visible bytes is
// treated as no origin.
TEST(SameOrigin, Table) {
  const std::string pub = "http://127.0.0.1:8787";
  struct Case {
    std::vector<korvel::net::Header> headers;
    bool expected;
    const char* why;
  };
  const Case cases[] = {
      {{}, true, "no origin"},
      {{{"origin", "http://127.0.0.1:8787"}}, true, "equal to public url, no host"},
      {{{"origin", "null"}, {"host", "127.0.0.1:8787"}}, false, "null origin"},
      {{{"origin", "http://evil.example"}}, false, "foreign origin, no host"},
      {{{"origin", "http://lan.example:8787"}, {"host", "lan.example:8787"}}, true, "matches host"},
      {{{"origin", "HTTP://LAN.example:8787"}, {"host", "lan.example:8787"}}, true, "origin normalised"},
      {{{"origin", "http://lan.example:80"}, {"host", "lan.example"}}, true, "default port dropped"},
      {{{"origin", "https://lan.example"}, {"host", "lan.example/"}}, true, "host trailing slash"},
      {{{"origin", "http://lan.example/x"}, {"host", "lan.example"}}, false, "origin with a path"},
      {{{"origin", "ftp://lan.example"}, {"host", "lan.example"}}, false, "other scheme"},
      {{{"origin", "http://a.example"}, {"host", "b.example"}}, false, "other host"},
      {{{"origin", "caf\xc3\xa9"}}, true, "origin with non-visible bytes counts as absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_same_origin(with_headers(c.headers), pub), c.expected) << c.why;
}

// The authority stands in for Host only when http2 is set. On an HTTP/1 request it is ignored, so
// the foreign origin has nothing to match.
TEST(SameOrigin, Http2AuthorityStandsInForHost) {
  auto r = with_headers({{"origin", "http://lan.example:8787"}}, true, "lan.example:8787");
  EXPECT_TRUE(check_same_origin(r, "http://127.0.0.1:8787"));
  auto h1 = with_headers({{"origin", "http://lan.example:8787"}}, false, "lan.example:8787");
  EXPECT_FALSE(check_same_origin(h1, "http://127.0.0.1:8787"));
}

TEST(Targets, PathAndQuery) {
  EXPECT_EQ(korvel::net::target_path("/api/v1/server?x=1"), "/api/v1/server");
  EXPECT_EQ(korvel::net::target_path(""), "/");
  EXPECT_EQ(korvel::net::target_path("?x"), "/");
  EXPECT_EQ(korvel::net::target_path("example.test:443"), "");  // authority form (CONNECT)
  EXPECT_EQ(korvel::net::target_path("*"), "*");
  EXPECT_FALSE(request_query("/a"));
  EXPECT_EQ(*request_query("/a?"), "");
  // Repeated keys keep the last value. '+' becomes a space, while an escaped %2B stays '+'. A bare
  // key and an empty key are both allowed, and malformed escapes such as %zz or a cut-off %4 are
  // kept as written.
  auto q = parse_query("a=1&b=x+y&a=2&c=%E4%BD%A0&d&=e&f=%zz&g=%2B+%4");
  EXPECT_EQ(q["a"], "2");
  EXPECT_EQ(q["b"], "x y");
  EXPECT_EQ(q["c"], "你");
  EXPECT_EQ(q["d"], "");
  EXPECT_EQ(q[""], "e");
  EXPECT_EQ(q["f"], "%zz");
  EXPECT_EQ(q["g"], "+ %4");  // an escaped plus stays a plus; a cut-off escape stays as it is
}

// Bodies are pinned byte for byte. The not-found and conflict errors add a generation member,
// negative values included. bad_request shows only the outermost context text, and internal_error
// answers 500 without the failure's own text.
TEST(ApiErrorReply, JsonForm) {
  EXPECT_EQ(api_error_response(session_expired()).body, R"({"error":"登录已失效，请重新登录"})");
  EXPECT_EQ(api_error_response(bundle_not_found()).body, R"({"error":"云端尚无此同步包","generation":0})");
  EXPECT_EQ(api_error_response(version_conflict(-3)).body,
            R"({"error":"云端版本已变化，请重新下载合并","generation":-3})");
  auto r = api_error_response(bad_request(korvel::support::Failure("inner").context("outer")));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"error":"outer"})");
  auto internal = api_error_response(internal_error(korvel::support::Failure("secret detail")));
  EXPECT_EQ(internal.status, 500u);
  EXPECT_EQ(internal.body.find("secret"), std::string::npos);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "application/json");
}
