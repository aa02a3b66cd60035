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
    if (c.authority) {
      EXPECT_EQ(split.authority, std::optional<std::string>(c.authority)) << c.in;
    } else {
      EXPECT_FALSE(split.authority) << c.in;
    }
  }
}

TEST(NetRequestText, PeerIpHasNoPortNoZoneAndCanonicalIpv6) {
  struct Case {
    const char* address;
    const char* text;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"fe80::1%1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_ip_text(boost::asio::ip::make_address(c.address)), c.text) << c.address;
  }
}

TEST(NetRequestText, HostFieldIsOneHostAndPort) {
  const char* valid[] = {
      "", "korvel.test", "korvel.test:8787", "127.0.0.1", "127.0.0.1:0", "a-b.c_d~e", "%41b", "h:",
      "[::1]", "[::1]:8787", "[2001:db8::1]:443", "[::ffff:192.0.2.1]", "[v1.x:y]", "!$&'()*+;=",
  };
  for (const char* v : valid) EXPECT_TRUE(valid_host_field(v)) << v;
  const char* invalid[] = {
      "a b", " a", "a ", "a,b", "a, b", "a@b", "user:pw@h", "a/b", "a?b", "a#b", "h:80x", "h:1:2", "h: 1",
      "http://h", "[::1", "[::1]x", "[::1]:8x", "[]", "[fe80::1%25eth0]", "[1.2.3.4]", "[v.x]", "[v1.]",
      "%4", "%zz", "a\tb", "\x7f", "\xc3\xa9",
  };
  for (const char* v : invalid) EXPECT_FALSE(valid_host_field(v)) << v;
}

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
    for (auto v : c.values) shown += std::string(v) + "|";
    EXPECT_EQ(transfer_coding(c.values), c.expected) << shown;
  }
}

}  // namespace
}  // namespace korvel::net::detail
