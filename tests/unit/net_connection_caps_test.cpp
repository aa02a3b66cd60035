// What the listener closes when it holds as many connections as it may: in all, from one
// address, and TLS handshakes in progress. Raw loopback sockets play the clients.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "net_test_server.hpp"

namespace korvel::net::testing {
namespace {

using tcp = asio::ip::tcp;

// A blocking client socket on its own context, bound to a loopback source address.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};

  Client(std::uint16_t port, const std::string& from = "127.0.0.1") {
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  void send(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }

  enum class Got { bytes, closed, nothing };

  // One read before `until`; what arrives is appended to `received`.
  Got read_before(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Got::nothing;
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Got::nothing;
    char buf[4096];
    const auto n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) return Got::closed;
    received.append(buf, static_cast<std::size_t>(n));
    return Got::bytes;
  }

  // Waits up to `limit` for what the server does next: true once it has closed the connection;
  // bytes it sends on the way are collected in `received`.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const Got got = read_before(until);
      if (got != Got::bytes) return got == Got::closed;
    }
  }

  // Whether `text` has arrived within `limit`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (received.find(text) == std::string::npos) {
      if (read_before(until) != Got::bytes) return false;
    }
    return true;
  }

  // Sends one request and waits for its whole answer; the connection stays open.
  void ask() {
    send("GET /head HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(wait_for("0123456789"));
  }

  std::string received;
};

std::unique_ptr<Client> connect(std::uint16_t port, const std::string& from = "127.0.0.1") {
  return std::make_unique<Client>(port, from);
}

// One request on a connection of its own, answered and closed.
std::string exchange(std::uint16_t port, const std::string& from = "127.0.0.1") {
  Client c(port, from);
  c.send("GET /head HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  c.closed_within(10s);
  return c.received;
}

constexpr auto kSettle = 300ms;  // long enough for a close the server has decided on to arrive

// Here connections are closed only to make room: no deadline ends one during a test, however
// long a busy machine takes over it.
ServerOptions patient_options() {
  ServerOptions options;
  auto& d = options.limits.deadlines;
  d.detect = d.handshake = d.head = d.keep_alive = 10min;
  return options;
}

// A client's connect, or its answer, comes a moment before the listener sees the change; so
// before each newcomer the test waits until the listener holds what the clients hold
// ({held, without a request, idle}), or it would weigh connections other than the ones meant.
TEST(NetConnectionCaps, AtTheCapTheOldestConnectionWithoutARequestMakesRoom) {
  App app;
  ServerOptions options = patient_options();
  options.limits.connections.held = 4;
  TestServer server(app, options);
  auto asked = connect(server.port());
  asked->ask();
  auto silent_old = connect(server.port());
  auto silent_new = connect(server.port());
  auto asked_later = connect(server.port());
  asked_later->ask();
  ASSERT_TRUE(server.holds({.held = 4, .without_request = 2, .idle = 4}));
  // The newcomer's request is answered; the oldest connection that never asked made room for it.
  EXPECT_NE(exchange(server.port()).find("0123456789"), std::string::npos);
  EXPECT_TRUE(silent_old->closed_within(5s));
  EXPECT_FALSE(asked->closed_within(kSettle));
  EXPECT_FALSE(asked_later->closed_within(kSettle));
  // The room came back when the newcomer left; the next one takes the next silent connection's.
  ASSERT_TRUE(server.holds({.held = 3, .without_request = 1, .idle = 3}));
  EXPECT_NE(exchange(server.port()).find("0123456789"), std::string::npos);
  EXPECT_FALSE(silent_new->closed_within(kSettle));
  ASSERT_TRUE(server.holds({.held = 3, .without_request = 1, .idle = 3}));
  auto third = connect(server.port());
  ASSERT_TRUE(server.holds({.held = 4, .without_request = 2, .idle = 4}));
  EXPECT_NE(exchange(server.port()).find("0123456789"), std::string::npos);
  EXPECT_TRUE(silent_new->closed_within(5s));
  EXPECT_FALSE(asked->closed_within(kSettle));
  EXPECT_FALSE(third->closed_within(kSettle));
}

TEST(NetConnectionCaps, AConnectionIsClosedToMakeRoomOnlyForANewcomerThatWaits) {
  App app;
  ServerOptions options = patient_options();
  options.limits.connections.held = 8;
  TestServer server(app, options);
  // A burst fills the cap in one turn of the listener; what the burst's arrivals signalled may
  // reach the listener once it is full and waits for a newcomer, which then is not there.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < 8; ++i) burst.push_back(connect(server.port()));
    ASSERT_TRUE(server.holds({.held = 8, .without_request = 8, .idle = 8}));
    // The oldest silent connection is the one that would have made room.
    EXPECT_FALSE(burst.front()->closed_within(kSettle));
    ASSERT_TRUE(server.holds({.held = 8, .without_request = 8, .idle = 8}));
    burst.clear();
    ASSERT_TRUE(server.holds({}));
  }
}

// Whether the handlers of `count` requests to /gate have been entered within 30 s.
bool gates_entered(App& app, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lock(app.mutex);
      const auto gates =
          std::count_if(app.seen.begin(), app.seen.end(), [](const std::string& t) { return t.starts_with("/gate"); });
      if (gates >= static_cast<std::ptrdiff_t>(count)) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(NetConnectionCaps, WithEveryConnectionAnsweredTheOneIdleLongestMakesRoomAndBusyOnesDoNot) {
  App app;
  ServerOptions options = patient_options();
  options.limits.connections.held = 3;
  TestServer server(app, options);
  // Each answered connection is idle to the listener before the next one asks, so that which
  // has been idle longest does not depend on how soon each session got back to its reading.
  auto idle_long = connect(server.port());
  idle_long->ask();
  ASSERT_TRUE(server.holds({.held = 1, .without_request = 0, .idle = 1}));
  auto idle_short = connect(server.port());
  idle_short->ask();
  ASSERT_TRUE(server.holds({.held = 2, .without_request = 0, .idle = 2}));
  auto busy = connect(server.port());
  busy->send("GET /gate HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(gates_entered(app, 1));
  ASSERT_TRUE(server.holds({.held = 3, .without_request = 0, .idle = 2}));
  EXPECT_NE(exchange(server.port()).find("0123456789"), std::string::npos);
  EXPECT_TRUE(idle_long->closed_within(5s));
  EXPECT_FALSE(idle_short->closed_within(kSettle));
  EXPECT_FALSE(busy->closed_within(kSettle));
  // With three connections whose requests are being served, a fourth finds nothing to close.
  ASSERT_TRUE(server.holds({.held = 2, .without_request = 0, .idle = 1}));
  auto second_busy = connect(server.port());
  second_busy->send("GET /gate HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(gates_entered(app, 2));
  idle_short->send("GET /gate HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(gates_entered(app, 3));
  ASSERT_TRUE(server.holds({.held = 3, .without_request = 0, .idle = 0}));
  auto refused = connect(server.port());
  EXPECT_TRUE(refused->closed_within(5s));
  EXPECT_EQ(refused->received, "");
  app.gate.open();
  for (auto* c : {busy.get(), second_busy.get(), idle_short.get()}) EXPECT_TRUE(c->wait_for("released"));
}

TEST(NetConnectionCaps, AConnectionWhoseRequestOnlyWaitsForRoomMakesRoomBeforeOneBeingServed) {
  App app;
  ServerOptions options = patient_options();
  options.limits.connections.held = 2;
  TestServer server(app, options);
  // The waiting one is the older: age alone would not choose it.
  auto waiting = connect(server.port());
  waiting->send("GET /gate?waiting=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(gates_entered(app, 1));
  auto busy = connect(server.port());
  busy->send("GET /gate HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(gates_entered(app, 2));
  ASSERT_TRUE(server.holds({.held = 2, .without_request = 0, .idle = 0}));
  EXPECT_NE(exchange(server.port()).find("0123456789"), std::string::npos);
  EXPECT_TRUE(waiting->closed_within(5s));
  EXPECT_FALSE(busy->closed_within(kSettle));
  app.gate.open();
  EXPECT_TRUE(busy->wait_for("released"));
}

TEST(NetConnectionCaps, PerSourceCapReplacesThatSourcesOldestSilentConnectionOrRefuses) {
  App app;
  ServerOptions options = patient_options();
  options.limits.connections.per_source = 2;
  TestServer server(app, options);
  // Silent connections of one source give way to its newcomer; other sources are untouched.
  auto other = connect(server.port(), "127.0.5.9");
  auto first = connect(server.port(), "127.0.5.1");
  auto second = connect(server.port(), "127.0.5.1");
  EXPECT_NE(exchange(server.port(), "127.0.5.1").find("0123456789"), std::string::npos);
  EXPECT_TRUE(first->closed_within(5s));
  EXPECT_FALSE(second->closed_within(kSettle));
  EXPECT_FALSE(other->closed_within(kSettle));
  // A source whose connections have all asked: its newcomer is refused, the others stay.
  auto a = connect(server.port(), "127.0.5.2");
  a->ask();
  auto b = connect(server.port(), "127.0.5.2");
  b->ask();
  auto refused = connect(server.port(), "127.0.5.2");
  refused->send("GET /head HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(refused->closed_within(5s));
  EXPECT_EQ(refused->received, "");
  EXPECT_FALSE(a->closed_within(kSettle));
  EXPECT_FALSE(b->closed_within(kSettle));
  EXPECT_NE(exchange(server.port(), "127.0.5.3").find("0123456789"), std::string::npos);
}

TEST(NetConnectionCaps, AtTheHandshakeCapTheOldestHandshakeIsDropped) {
  App app;
  ServerOptions options = patient_options();
  const auto& files = TlsFiles::get();
  options.tls = make_tls_config(read_file(files.cert), read_file(files.key));
  options.limits.connections.tls_handshakes = 2;
  TestServer server(app, options);
  // The start of a ClientHello, and nothing more.
  const std::string hello_start("\x16\x03\x01\x02\x00\x01\x00", 7);
  std::vector<std::unique_ptr<Client>> half_open;
  for (const char* from : {"127.0.6.1", "127.0.6.2", "127.0.6.3", "127.0.6.4"}) {
    half_open.push_back(connect(server.port(), from));
    half_open.back()->send(hello_start);
  }
  EXPECT_TRUE(half_open[0]->closed_within(5s));
  EXPECT_TRUE(half_open[1]->closed_within(5s));
  EXPECT_FALSE(half_open[2]->closed_within(kSettle));
  EXPECT_FALSE(half_open[3]->closed_within(kSettle));
  // A whole handshake takes the place of the oldest one left, and completes.
  auto reply = shell("curl -sk --max-time 20 --http1.1 '" + server.url("/head", true) + "'");
  EXPECT_EQ(reply.out, "0123456789");
  EXPECT_TRUE(half_open[2]->closed_within(5s));
  EXPECT_FALSE(half_open[3]->closed_within(kSettle));
}

}  // namespace
}  // namespace korvel::net::testing
