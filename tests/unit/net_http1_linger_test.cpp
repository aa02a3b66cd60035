// What an HTTP/1.1 connection does after a response that left its request's body unread: it
// reads and drops what the client still sends, and meanwhile holds no request, so the listener
// may close it to make room like any connection that waits for its peer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "net_test_server.hpp"

namespace korvel::net::testing {
namespace {

using tcp = asio::ip::tcp;

struct Peer {
  asio::io_context io;
  tcp::socket socket{io};
  std::string received;

  explicit Peer(std::uint16_t port) { socket.connect({asio::ip::make_address("127.0.0.1"), port}); }

  bool send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
    return !ec;
  }

  // Reads until `text` has arrived (true), or the connection is gone or `limit` has passed.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (received.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const auto n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      received.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
};

// Sends body bytes every few milliseconds, from a thread of its own, until the server resets
// the connection or the object goes.
class Trickle {
 public:
  explicit Trickle(Peer& peer)
      : thread_([this, &peer] {
          const std::string chunk(4096, 'x');
          while (!stop_ && peer.send(chunk)) std::this_thread::sleep_for(20ms);
          ended_ = true;
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;

  // Whether the server ended the connection under the sender within `limit`.
  bool reset_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return ended_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST(NetHttp1Linger, ALingeringConnectionMakesRoomAtTheCapHoweverSteadilyItsClientSends) {
  App app;
  ServerOptions options;
  options.limits.connections.held = 2;
  TestServer server(app, options);
  Peer lingering(server.port());
  ASSERT_TRUE(lingering.send("POST /noread HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n"));
  ASSERT_TRUE(lingering.wait_for("\r\n\r\nok"));
  Trickle trickle(lingering);
  Peer busy(server.port());
  ASSERT_TRUE(busy.send("GET /gate HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(app.gate_entered.wait());
  // The lingering connection is back to waiting for its peer before the newcomer comes: a
  // newcomer that finds nothing to close is refused.
  ASSERT_TRUE(server.holds({.held = 2, .without_request = 0, .idle = 1}));
  // At the cap the connection that only waits for its peer gives way, not the one being served.
  Peer newcomer(server.port());
  ASSERT_TRUE(newcomer.send("GET /head HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(newcomer.wait_for("0123456789"));
  EXPECT_TRUE(trickle.reset_within(10s));
  app.gate.open();
  EXPECT_TRUE(busy.wait_for("released"));
}

}  // namespace
}  // namespace korvel::net::testing
