/*
 * Table-driven checks of the text helpers that turn a request's raw pieces into what the server
 * passes on: targets, peer addresses, Host values, Transfer-Encoding lists and the raw head before
 * parsing. Each test walks a fixed table of inputs and expected results, and streams the input
 * into every assertion so a failing row names itself. The helpers are called as plain functions on
 * strings, addresses or views, so the tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include "net/request_text.hpp"

namespace korvel::net::detail {
namespace {

TEST(NetRequestText, SplitTargetReducesOnlyAbsoluteForm) {
  struct Case {
    const char* in;
    const char* target;
    const char* authority;  // nullptr: none
  } cases[] = {
      {"/p?q=1", "/p?q=1", nullptr},
      {"/", "/", nullptr},
      {"*", "*", nullptr},
      {"example.com:443", "example.com:443", nullptr},  // CONNECT authority form stays as sent
      {"/redirect?to=http://x/", "/redirect?to=http://x/", nullptr},
      {"http://example.com:81/p?q=1", "/p?q=1", "example.com:81"},
      {"https://h", "/", "h"},
      {"http://h?x=1", "/?x=1", "h"},
      {"HTTP://[::1]:8787/a/b", "/a/b", "[::1]:8787"},
      {"http://h/p#frag", "/p", "h"},
  };
  for (const auto& c : cases) {
    auto split = split_target(c.in);
    EXPECT_EQ(split.target, c.target) << c.in;
    // The expected authority is wrapped in an optional, so a wrong value and a missing value both
    // fail the comparison.
    if (c.authority) {
      EXPECT_EQ(split.authority, std::optional<std::string>(c.authority)) << c.in;
    } else {
      EXPECT_FALSE(split.authority) << c.in;
    }
  }
}

// Expected peer text has no port and no zone. IPv6 is compressed: in "2001:db8:0:0:1:0:0:1" both
// zero runs are two groups long and the first is collapsed, giving "2001:db8::1:0:0:1". A single
// zero group is left as "0", and mapped IPv4 is printed as dotted IPv4.
TEST(NetRequestText, PeerIpHasNoPortNoZoneCanonicalIpv6AndDottedMappedIpv4) {
  struct Case {
    const char* address;
    const char* text;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"fe80::1%1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      // An IPv4 peer of a dual-stack listener is the IPv4 address it maps.
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // make_address accepts the "%1" scope suffix, but it throws on text that is not an address, so
    // every row must parse.
    EXPECT_EQ(peer_ip_text(boost::asio::ip::make_address(c.address)), c.text) << c.address;
  }
}

// An empty field counts as valid, and a port may be empty ("h:") but must be digits only. Brackets
// hold IPv6 or a "v<hex>.<chars>" future form. Whitespace, lists, userinfo, path or query
// characters, a second colon outside brackets, zone ids, IPv4 in brackets, incomplete or non-hex
// percent escapes, control bytes and non-ASCII bytes are refused.
TEST(NetRequestText, HostFieldIsOneHostAndPort) {
  const char* valid[] = {
      "",   "korvel.test", "korvel.test:8787", "127.0.0.1",         "127.0.0.1:0",        "a-b.c_d~e", "%41b",
      "h:", "[::1]",       "[::1]:8787",       "[2001:db8::1]:443", "[::ffff:192.0.2.1]", "[v1.x:y]",  "!$&'()*+;=",
  };
  for (const char* v : valid) EXPECT_TRUE(valid_host_field(v)) << v;
  const char* invalid[] = {
      "a b",
      " a",
      "a ",
      "a,b",
      "a, b",
      "a@b",
      "user:pw@h",
      "a/b",
      "a?b",
      "a#b",
      "h:80x",
      "h:1:2",
      "h: 1",
      "http://h",
      "[::1",
      "[::1]x",
      "[::1]:8x",
      "[]",
      "[fe80::1%25eth0]",
      "[1.2.3.4]",
      "[v.x]",
      "[v1.]",
      "%4",
      "%zz",
      "a\tb",
      "\x7f",
      "\xc3\xa9",
  };
  for (const char* v : invalid) EXPECT_FALSE(valid_host_field(v)) << v;
}

// Values may be spread over several field lines, are matched without regard to case, and skip
// empty list elements and surrounding whitespace. A single "chunked" gives chunked. Another coding
// before a final chunked gives unsupported. Chunked repeated, not last, missing or carrying
// parameters gives unframed, and so does an empty list.
TEST(NetRequestText, TransferCodingsAreChunkedAloneOrRefused) {
  using V = std::vector<std::string_view>;
  struct Case {
    V values;
    TransferCoding expected;
  } cases[] = {
      {{"chunked"}, TransferCoding::chunked},
      {{"Chunked"}, TransferCoding::chunked},
      {{" chunked\t"}, TransferCoding::chunked},
      {{", chunked,"}, TransferCoding::chunked},
      {{"", "chunked"}, TransferCoding::chunked},
      {{"gzip, chunked"}, TransferCoding::unsupported},
      {{"foo,chunked"}, TransferCoding::unsupported},
      {{"gzip", "chunked"}, TransferCoding::unsupported},
      {{"identity, chunked"}, TransferCoding::unsupported},
      {{"chunked, chunked"}, TransferCoding::unframed},
      {{"chunked", "gzip, chunked"}, TransferCoding::unframed},
      {{"chunked, gzip"}, TransferCoding::unframed},
      {{"chunked", "gzip"}, TransferCoding::unframed},
      {{"gzip"}, TransferCoding::unframed},
      {{"chunked;q=1"}, TransferCoding::unframed},
      {{""}, TransferCoding::unframed},
      {{}, TransferCoding::unframed},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Joins the values with "|" so field-line boundaries show in a failure: {"gzip", "chunked"}
    // prints "gzip|chunked|".
    for (auto v : c.values) shown += std::string(v) + "|";
    EXPECT_EQ(transfer_coding(c.values), c.expected) << shown;
  }
}

// The request line's version and the field lines' first bytes, as the session sees them before
// the parser: what it answers itself, and where a later minor version's digit stands.
TEST(NetRequestText, RawHeadNamesOtherVersionsAndFoldedLines) {
  // refusal is the status the session answers without the parser. later_minor is the offset of the
  // minor digit when the version is 1.x with x above 1. In "GET / HTTP/1.2" that digit is at 13,
  // and in "PUT /a?b HTTP/1.9" it is at 16.
  struct Case {
    const char* head;
    std::optional<unsigned> refusal;
    std::optional<std::size_t> later_minor;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt, std::nullopt},
      {"GET / HTTP/1.0\r\n\r\n", std::nullopt, std::nullopt},
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", std::nullopt, 13},
      {"PUT /a?b HTTP/1.9\r\n\r\n", std::nullopt, 16},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505, std::nullopt},
      {"PRI * HTTP/2.0\r\n\r\n", 505, std::nullopt},
      {"GET / HTTP/3.0\r\n\r\n", 505, std::nullopt},
      {"GET / HTTP/0.9\r\n\r\n", 505, std::nullopt},
      // Request lines of no version form are the parser's to refuse.
      {"GET / HTTP/2\r\n\r\n", std::nullopt, std::nullopt},
      {"GET / HTTP/1.10\r\n\r\n", std::nullopt, std::nullopt},
      {"GET / http/2.0\r\n\r\n", std::nullopt, std::nullopt},
      {"GET /a b HTTP/2.0\r\n\r\n", std::nullopt, std::nullopt},
      {"GET  HTTP/2.0\r\n\r\n", std::nullopt, std::nullopt},
      {"G(T / HTTP/2.0\r\n\r\n", std::nullopt, std::nullopt},
      {" / HTTP/2.0\r\n\r\n", std::nullopt, std::nullopt},
      // Folded field lines, by space or tab, anywhere before the empty line.
      {"GET / HTTP/1.1\r\nContent-Length:\r\n 5\r\n\r\n", 400, std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n\tb\r\n\r\n", 400, std::nullopt},
      {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", 400, std::nullopt},
      {"GET / HTTP/1.2\r\nX: a\r\n b\r\n\r\n", 400, 13},
      // Spaces inside or after a value, and the body after the head, are no fold.
      {"GET / HTTP/1.1\r\nX:  a  b \t\r\n\r\n", std::nullopt, std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n body", std::nullopt, std::nullopt},
  };
  // A head can carry both results: a folded line under HTTP/1.2 is refused with 400 and still
  // reports the digit at 13. A major version other than 1 in a well-formed request line gives 505.
  for (const auto& c : cases) {
    const auto raw = inspect_raw_head(c.head);
    EXPECT_EQ(raw.refusal, c.refusal) << c.head;
    EXPECT_EQ(raw.later_minor, c.later_minor) << c.head;
  }
}

}  // namespace
}  // namespace korvel::net::detail
