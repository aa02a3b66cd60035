// The HTTP/2 request header rules, field by field as nghttp2 hands them over: which header
// sections name a request and which are refused (the stream is then reset), and how the fields
// of an accepted one become the request the handler sees.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/http2/headers.hpp"

namespace korvel::net::detail {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs a header section (and an optional trailing one) through the rules as the session does:
// a refused field ends it, and a complete head must then name a request.
bool accepted(const Fields& head, const Fields& trailer = {}) {
  // Fresh rules per section. They carry state from field to field, such as which pseudo-headers
  // were seen and the content length so far.
  RequestHeaderRules rules;
  Request request;
  for (const auto& [name, value] : head) {
    // The last argument is false for the head and true for the trailer. In the trailer,
    // pseudo-headers and connection fields are refused.
    if (!accept_request_field(rules, name, value, false)) return false;
    // Only accepted fields reach the request, as in the session, where the first refusal resets
    // the stream.
    add_request_field(request, name, value);
  }
  // Checks the finished head: ":path" must be origin form ("/..."), "*" is allowed only for
  // OPTIONS, and CONNECT needs an authority and no path. A missing scheme is refused here too.
  if (!accept_request(rules, request.method, request.target)) return false;
  // Trailer fields are checked against the rules but not added to the request.
  for (const auto& [name, value] : trailer) {
    if (!accept_request_field(rules, name, value, true)) return false;
  }
  return true;
}

// The smallest head accepted. Most cases append one field to it with `with`.
const Fields kGet{{":method", "GET"}, {":scheme", "https"}, {":path", "/api/v1/server"}};

// `fields` is taken by value, so appending leaves kGet unchanged for the next case.
Fields with(Fields fields, const Fields& more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// Refused fields include upper-case, empty or colon-holding names and values with a line feed or
// edge whitespace. Also refused: te other than "trailers" in any case, content-lengths that are
// not decimal, exceed 64 bits or disagree, a repeated or unknown pseudo-header, and one after a
// regular field.
TEST(NetHttp2Headers, AcceptedAndRefusedHeaderSections) {
  struct Case {
    const char* what;
    Fields head;
    Fields trailer;
    bool accepted;
  } cases[] = {
      {"method, scheme and path", kGet, {}, true},
      {"with an authority", with(kGet, {{":authority", "sync.example:8787"}}), {}, true},
      {"without an authority, as over HTTP/1.1 without Host", kGet, {}, true},
      {"a host field instead of the authority", with(kGet, {{"host", "127.0.0.1:8787"}}), {}, true},
      {"pseudo-headers in another order", {{":path", "/"}, {":method", "GET"}, {":scheme", "http"}}, {}, true},
      {"a query in the path", {{":method", "GET"}, {":scheme", "http"}, {":path", "/a?b=c"}}, {}, true},
      {"OPTIONS *", {{":method", "OPTIONS"}, {":scheme", "http"}, {":path", "*"}}, {}, true},
      {"CONNECT with an authority alone", {{":method", "CONNECT"}, {":authority", "host:443"}}, {}, true},
      {"te: trailers", with(kGet, {{"te", "trailers"}}), {}, true},
      {"te: Trailers in another case", with(kGet, {{"te", "Trailers"}}), {}, true},
      {"two equal content-lengths", with(kGet, {{"content-length", "5"}, {"content-length", "5"}}), {}, true},
      {"several cookies", with(kGet, {{"cookie", "a=1"}, {"cookie", "b=2"}}), {}, true},
      {"an empty value", with(kGet, {{"x-empty", ""}}), {}, true},
      {"a regular trailer", kGet, {{"x-checksum", "abc"}}, true},

      {"no method", {{":scheme", "http"}, {":path", "/"}}, {}, false},
      {"no path", {{":method", "GET"}, {":scheme", "http"}}, {}, false},
      {"no scheme", {{":method", "GET"}, {":path", "/"}}, {}, false},
      {"an empty path", {{":method", "GET"}, {":scheme", "http"}, {":path", ""}}, {}, false},
      {"a path that is not origin form", {{":method", "GET"}, {":scheme", "http"}, {":path", "api"}}, {}, false},
      {"* for another method than OPTIONS", {{":method", "GET"}, {":scheme", "http"}, {":path", "*"}}, {}, false},
      {"an empty scheme", {{":method", "GET"}, {":scheme", ""}, {":path", "/"}}, {}, false},
      {"a method with a space", {{":method", "G T"}, {":scheme", "http"}, {":path", "/"}}, {}, false},
      {"a path with a space", {{":method", "GET"}, {":scheme", "http"}, {":path", "/a b"}}, {}, false},
      {"an authority with a space", with(kGet, {{":authority", "a b"}}), {}, false},
      {"a pseudo-header twice", with(kGet, {{":path", "/again"}}), {}, false},
      {"an unknown pseudo-header", with(kGet, {{":protocol", "websocket"}}), {}, false},
      {"a pseudo-header after a regular field",
       {{"x-early", "1"}, {":method", "GET"}, {":scheme", "http"}, {":path", "/"}},
       {},
       false},
      {"CONNECT with a path", {{":method", "CONNECT"}, {":authority", "h:443"}, {":path", "/"}}, {}, false},
      {"CONNECT without an authority", {{":method", "CONNECT"}}, {}, false},
      {"an upper-case name", with(kGet, {{"Upper", "x"}}), {}, false},
      {"an empty name", with(kGet, {{"", "x"}}), {}, false},
      {"a name with a colon inside", with(kGet, {{"x:y", "1"}}), {}, false},
      {"a value with a line feed", with(kGet, {{"x-a", "1\n2"}}), {}, false},
      {"a value with a leading space", with(kGet, {{"x-a", " 1"}}), {}, false},
      {"a value with a trailing tab", with(kGet, {{"x-a", "1\t"}}), {}, false},
      {"connection", with(kGet, {{"connection", "keep-alive"}}), {}, false},
      {"keep-alive", with(kGet, {{"keep-alive", "timeout=5"}}), {}, false},
      {"proxy-connection", with(kGet, {{"proxy-connection", "close"}}), {}, false},
      {"transfer-encoding", with(kGet, {{"transfer-encoding", "chunked"}}), {}, false},
      {"upgrade", with(kGet, {{"upgrade", "h2c"}}), {}, false},
      {"te other than trailers", with(kGet, {{"te", "gzip"}}), {}, false},
      {"a content-length that is no number", with(kGet, {{"content-length", "5x"}}), {}, false},
      {"a negative content-length", with(kGet, {{"content-length", "-1"}}), {}, false},
      {"a content-length past 64 bits", with(kGet, {{"content-length", "18446744073709551616"}}), {}, false},
      {"two content-lengths that disagree", with(kGet, {{"content-length", "5"}, {"content-length", "6"}}), {}, false},
      {"a pseudo-header in the trailer", kGet, {{":path", "/"}}, false},
      {"a connection field in the trailer", kGet, {{"connection", "close"}}, false},
  };
  // SCOPED_TRACE tags any failure with the case's description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(accepted(c.head, c.trailer), c.accepted);
  }
}

// The fields run through the same sequence as `accepted`, but each step is asserted so a refusal
// names the field.
TEST(NetHttp2Headers, AcceptedFieldsBuildTheRequest) {
  RequestHeaderRules rules;
  Request request;
  const Fields head{{":method", "PUT"},  {":scheme", "https"},     {":authority", "sync.example"},
                    {":path", "/b?x=1"}, {"cookie", "kradmin=t"},  {"content-length", "12"},
                    {"x-sync", "1"},     {"cookie", "theme=dark"}, {"x-sync", "2"}};
  for (const auto& [name, value] : head) {
    ASSERT_TRUE(accept_request_field(rules, name, value, false)) << name;
    add_request_field(request, name, value);
  }
  // After the head, rules holds the parsed content length, 12 here, while the field itself also
  // stays among the headers.
  ASSERT_TRUE(accept_request(rules, request.method, request.target));
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/b?x=1");
  EXPECT_EQ(request.authority, "sync.example");
  EXPECT_EQ(rules.content_length, 12u);
  // The pseudo-headers are not headers; the cookies are one, where the first one stood.
  std::vector<std::pair<std::string, std::string>> headers;
  // Pseudo-headers become method, target and authority, not headers. The two cookies are joined
  // with "; " where the first stood, while the repeated x-sync fields stay separate and in order.
  for (const auto& h : request.headers) headers.emplace_back(h.name, h.value);
  const Fields expected{
      {"cookie", "kradmin=t; theme=dark"}, {"content-length", "12"}, {"x-sync", "1"}, {"x-sync", "2"}};
  EXPECT_EQ(headers, expected);
}

}  // namespace
}  // namespace korvel::net::detail
