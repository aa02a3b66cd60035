// What a connection learns of its peer's end without reading: a reset, or a peer that has sent
// its last byte, whatever still waits unread in the socket.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "net/connection.hpp"

namespace korvel::net::detail {
namespace {

struct Pair {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket client{io};
  tcp::socket server{io};

  Pair() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

// Waits for the kernel to pass on what the client did; the deadline only guards a hang.
PeerEnd settled(tcp::socket& socket, PeerEnd expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  PeerEnd seen = peer_end(socket);
  while ((seen.reset != expected.reset || seen.finished_sending != expected.finished_sending) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = peer_end(socket);
  }
  return seen;
}

TEST(NetPeerEnd, WhatThePeerDidIsSeenWithoutReading) {
  struct Case {
    const char* what;
    void (*act)(tcp::socket& client);
    PeerEnd expected;
  };
  const Case cases[] = {
      {"open and silent", [](tcp::socket&) {}, {}},
      {"a request waiting unread",
       [](tcp::socket& c) { asio::write(c, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n"))); },
       {}},
      {"sending shut after a request",
       [](tcp::socket& c) {
         asio::write(c, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
         c.shutdown(tcp::socket::shutdown_send);
       },
       {.reset = false, .finished_sending = true}},
      {"reset after a request",
       [](tcp::socket& c) {
         asio::write(c, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
         reset_connection(c);
       },
       {.reset = true, .finished_sending = true}},
  };
  for (const auto& c : cases) {
    Pair pair;
    c.act(pair.client);
    const PeerEnd seen = settled(pair.server, c.expected);
    EXPECT_EQ(seen.reset, c.expected.reset) << c.what;
    EXPECT_EQ(seen.finished_sending, c.expected.finished_sending) << c.what;
  }
}

TEST(NetPeerEnd, AClosedSocketCountsAsGone) {
  Pair pair;
  pair.server.close();
  const PeerEnd seen = peer_end(pair.server);
  EXPECT_TRUE(seen.reset);
  EXPECT_TRUE(seen.finished_sending);
}

}  // namespace
}  // namespace korvel::net::detail
