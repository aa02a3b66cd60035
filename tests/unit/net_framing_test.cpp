// The framing rules HTTP/1.1 and HTTP/2 share, and what each protocol's response makes of them:
// the same response announces the same length on both.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/framing.hpp"
#include "net/http1_response.hpp"
#include "net/http2/response.hpp"

namespace korvel::net::detail {
namespace {

// Connection-specific names match whatever their case, so "Keep-Alive" and "TRANSFER-ENCODING"
// count; "te", the near miss "keep-alives" and the empty name do not.
TEST(NetFraming, FieldsOfTheConnectionAndOfTheServer) {
  for (const char* name : {"connection", "Keep-Alive", "proxy-connection", "TRANSFER-ENCODING", "upgrade"}) {
    EXPECT_TRUE(is_connection_specific_field(name)) << name;
  }
  for (const char* name : {"te", "content-length", "date", "host", "keep-alives", ""}) {
    EXPECT_FALSE(is_connection_specific_field(name)) << name;
  }
  // Server-set fields are the framing fields and Date, in any case. Upgrade and keep-alive are
  // connection-specific but not server-set, so the two sets only partly overlap.
  for (const char* name : {"Content-Length", "transfer-encoding", "Connection", "date"}) {
    EXPECT_TRUE(is_server_set_field(name)) << name;
  }
  for (const char* name : {"upgrade", "keep-alive", "content-type", "etag"})
    EXPECT_FALSE(is_server_set_field(name)) << name;
}

// Every 1xx status, 204 and 304 is bodiless. 205 and 206 are checked here as statuses that still
// carry a body.
TEST(NetFraming, StatusesWithoutABodyAndHead) {
  for (unsigned status : {100u, 101u, 103u, 199u, 204u, 304u}) EXPECT_TRUE(is_bodiless_status(status)) << status;
  for (unsigned status : {200u, 201u, 205u, 206u, 301u, 400u, 404u, 413u, 500u}) {
    EXPECT_FALSE(is_bodiless_status(status)) << status;
    EXPECT_TRUE(response_sends_body(status, false)) << status;
    // The second argument marks a HEAD request, and it suppresses the body for every status.
    EXPECT_FALSE(response_sends_body(status, true)) << status;
  }
  EXPECT_FALSE(response_sends_body(204, false));
}

// What a response announces, and the same on both protocols: HTTP/1.1's head and HTTP/2's list.
TEST(NetFraming, AnnouncedLengthOnBothProtocols) {
  // `announced` is the Content-Length value expected on the wire, or nullopt where none may be
  // sent.
  struct Case {
    const char* what;
    unsigned status;
    std::vector<Header> headers;
    std::string body;
    bool head_request;
    std::optional<std::string> announced;
  } cases[] = {
      {"a body", 200, {}, "hello", false, "5"},
      {"an empty body", 200, {}, "", false, "0"},
      {"the handler's length gives way to the body's", 200, {{"Content-Length", "99"}}, "hello", false, "5"},
      {"HEAD: the body the GET would send", 200, {}, "hello", true, "5"},
      {"HEAD: the handler's length, kept as given", 200, {{"content-length", "1234"}}, "", true, "1234"},
      {"HEAD: the first of two", 200, {{"Content-Length", "7"}, {"content-length", "8"}}, "", true, "7"},
      {"204", 204, {{"content-length", "5"}}, "hello", false, std::nullopt},
      {"304 to HEAD", 304, {}, "", true, std::nullopt},
      {"101", 101, {}, "", false, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response res{.status = c.status, .headers = c.headers, .body = c.body};
    // The expected text is `given` when the handler's length is kept, otherwise the body's size:
    // "hello" gives body 5 and "5".
    const ResponseLength length = response_length(res, c.head_request);
    ASSERT_EQ(length.announced, c.announced.has_value());
    if (c.announced) {
      EXPECT_EQ(length.given ? *length.given : std::to_string(length.body), *c.announced);
    }

    std::string head;
    append_response_head(head, res, {.head_request = c.head_request, .date = "x"});
    // Offset 16 is the length of "Content-Length: ", so the substring runs from the value to the
    // CRLF ending its line.
    const auto at = head.find("Content-Length: ");
    ASSERT_EQ(at != std::string::npos, c.announced.has_value()) << head;
    if (c.announced) {
      EXPECT_EQ(head.substr(at + 16, head.find("\r\n", at) - at - 16), *c.announced);
    }

    // The HTTP/2 list carries the length as lower-case "content-length". Its absence leaves
    // h2_length empty, equal to the nullopt cases.
    const auto list = response_header_list(res, c.head_request);
    std::optional<std::string> h2_length;
    for (const auto& [name, value] : list.fields) {
      if (name == "content-length") h2_length = value;
    }
    EXPECT_EQ(h2_length, c.announced);
    // with_body holds only where data frames follow: no HEAD, a length announced and a non-empty
    // body. The empty 200 announces "0" yet sends none.
    EXPECT_EQ(list.with_body, !c.head_request && c.announced && !c.body.empty());
  }
}

TEST(NetFraming, RequestContentLength) {
  struct Case {
    std::vector<std::string> values;
    bool accepted;
  } cases[] = {
      {{"0"}, true},        {{"12"}, true},
      {{"12", "12"}, true}, {{"012", "12"}, true},
      {{""}, false},        {{"1 2"}, false},
      {{"+1"}, false},      {{"12", "13"}, false},
      {{"0x1"}, false},     {{"18446744073709551616"}, false},
  };
  for (const auto& c : cases) {
    std::optional<std::uint64_t> length;
    bool all = true;
    // Every value of one request folds into the same `length`. "012" then "12" both mean 12 and
    // agree; "12" then "13" do not. 18446744073709551616 is one past the uint64 range.
    for (const auto& v : c.values) all = all && accept_content_length(length, v);
    EXPECT_EQ(all, c.accepted) << testing::PrintToString(c.values);
  }
  // With no declared length any count agrees. With 10 declared, 4 agrees while the third argument
  // is false, 9 does not when it is true, and 11 never does.
  EXPECT_TRUE(body_agrees(std::nullopt, 10, true));
  EXPECT_TRUE(body_agrees(10, 4, false));
  EXPECT_TRUE(body_agrees(10, 10, true));
  EXPECT_FALSE(body_agrees(10, 11, false));
  EXPECT_FALSE(body_agrees(10, 9, true));
}

}  // namespace
}  // namespace korvel::net::detail
