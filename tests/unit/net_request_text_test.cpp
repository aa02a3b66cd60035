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

}  // namespace
}  // namespace korvel::net::detail
