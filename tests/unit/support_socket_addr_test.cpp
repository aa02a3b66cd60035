/*
 * Checks parse_socket_addr against two tables. One table holds accepted inputs with the IP text,
 * family, port and to_string output expected for each. The other holds refused inputs, each of
 * which must throw Failure with one fixed message. The accepted table shows that IPv6 text is made
 * canonical in to_string: lower case, the longest zero run compressed, and an embedded IPv4 tail
 * kept dotted.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/failure.hpp"
#include "support/socket_addr.hpp"

using korvel::support::Failure;
using korvel::support::parse_socket_addr;

// v6 selects bracketed output, ip holds the canonical text, and text is what to_string must
// return, which may differ from input.
TEST(SocketAddr, AcceptedFormsAndTheirCanonicalText) {
  struct Case {
    const char* input;
    const char* ip;
    bool v6;
    unsigned port;
    const char* text;
  };
  // Leading zeros in the port are accepted and dropped ("08787" gives 8787), while the same
  // leading zeros in an IPv4 octet are refused in the other test.
  const Case cases[] = {
      {"127.0.0.1:8787", "127.0.0.1", false, 8787, "127.0.0.1:8787"},
      {"0.0.0.0:8787", "0.0.0.0", false, 8787, "0.0.0.0:8787"},
      {"255.255.255.255:65535", "255.255.255.255", false, 65535, "255.255.255.255:65535"},
      {"127.0.0.1:0", "127.0.0.1", false, 0, "127.0.0.1:0"},
      {"10.0.0.1:08787", "10.0.0.1", false, 8787, "10.0.0.1:8787"},
      {"[::1]:8787", "::1", true, 8787, "[::1]:8787"},
      {"[::]:1", "::", true, 1, "[::]:1"},
      {"[0:0:0:0:0:0:0:1]:80", "::1", true, 80, "[::1]:80"},
      {"[FE80::ABCD:0:0:1]:443", "fe80::abcd:0:0:1", true, 443, "[fe80::abcd:0:0:1]:443"},
      {"[1:0:0:2:0:0:0:3]:9", "1:0:0:2::3", true, 9, "[1:0:0:2::3]:9"},
      {"[2001:db8:0:1:1:1:1:1]:9", "2001:db8:0:1:1:1:1:1", true, 9, "[2001:db8:0:1:1:1:1:1]:9"},
      {"[::ffff:192.168.1.20]:8787", "::ffff:192.168.1.20", true, 8787, "[::ffff:192.168.1.20]:8787"},
      {"[::ffff:c0a8:114]:8787", "::ffff:192.168.1.20", true, 8787, "[::ffff:192.168.1.20]:8787"},
  };
  for (const auto& c : cases) {
    // Tags each expectation with the input, so a failing row is named in the report.
    SCOPED_TRACE(c.input);
    auto addr = parse_socket_addr(c.input);
    EXPECT_EQ(addr.ip, c.ip);
    EXPECT_EQ(addr.v6, c.v6);
    EXPECT_EQ(addr.port, c.port);
    EXPECT_EQ(addr.to_string(), c.text);
  }
}

// Refused inputs include host names, missing or signed ports, any surrounding or inner space,
// short or hex IPv4 forms, zone ids and a scheme prefix.
TEST(SocketAddr, RefusedForms) {
  const std::string cases[] = {
      "",
      "localhost:8787",
      "example.com:80",
      "127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:65536",
      "127.0.0.1:99999999999",
      "127.0.0.1:-1",
      "127.0.0.1:+80",
      "127.0.0.1:80 ",
      " 127.0.0.1:80",
      "127.0.0.1 :80",
      "127.000.0.1:80",  // leading zeros would read as octal in other parsers
      "127.0.0.01:80",
      "127.1:80",
      "0x7f.0.0.1:80",
      "256.0.0.1:80",
      "1.2.3.4.5:80",
      std::string("127.0.0.1\0:80", 13),
      "::1:8787",
      "[::1]",
      "[::1]:",
      "[::1]8787",
      "[::1:8787",
      "[127.0.0.1]:80",
      "[fe80::1%eth0]:80",
      "[fe80::1%1]:80",
      "[1::2::3]:80",
      "[::1]:65536",
      "http://127.0.0.1:80",
  };
  // A parse that returns is itself a failure; the message is compared exactly, so every kind of
  // refusal must share one text.
  for (const auto& input : cases) {
    try {
      parse_socket_addr(input);
      ADD_FAILURE() << "accepted " << input;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message(), "invalid socket address syntax") << input;
    }
  }
}
