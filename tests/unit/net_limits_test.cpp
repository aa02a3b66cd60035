// The listener and its sessions hold connections to the limits of their own ServerOptions: two
// servers in one process, each with its own figures, answer by their own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "net_test_server.hpp"

namespace korvel::net::testing {
namespace {

std::string head_with_padding(std::size_t padding) {
  return "GET /echo HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(padding, 'p') + "\r\nConnection: close\r\n\r\n";
}

TEST(ServerLimits, EachServerTakesItsOwnHeadLimit) {
  App app;
  ServerOptions small;
  small.limits.requests.head_bytes = 8192;
  TestServer narrow(app, small);
  TestServer usual(app);
  const std::string head = head_with_padding(16'384);
  EXPECT_TRUE(raw_exchange("127.0.0.1", narrow.port(), head).starts_with("HTTP/1.1 431")) << "past its 8 KiB";
  EXPECT_TRUE(raw_exchange("127.0.0.1", usual.port(), head).starts_with("HTTP/1.1 200")) << "within 64 KiB";
  EXPECT_TRUE(raw_exchange("127.0.0.1", narrow.port(), head_with_padding(6000)).starts_with("HTTP/1.1 200"));
}

// A client that opens a connection owes its first head within the head deadline; between
// requests it has the keep-alive's time to think. HTTP/1.1 alone, so that no detection reads
// first and its deadline does not stand in for the session's.
TEST(ServerLimits, Http1FirstHeadIsDueWithinTheHeadDeadlineAndLaterOnesGetTheKeepAlive) {
  App app;
  ServerOptions options;
  options.http2 = false;
  options.limits.deadlines.head = std::chrono::milliseconds(500);
  options.limits.deadlines.keep_alive = std::chrono::seconds(120);
  TestServer server(app, options);
  asio::io_context io;
  const asio::ip::tcp::endpoint at{asio::ip::make_address("127.0.0.1"), server.port()};
  asio::ip::tcp::socket answered(io);
  answered.connect(at);
  const std::string request = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string out;
  auto read_answer = [&] {
    boost::system::error_code ec;
    while (out.find("target=/echo\n") == std::string::npos && !ec) {
      char chunk[4096];
      out.append(chunk, answered.read_some(asio::buffer(chunk), ec));
    }
    return !ec;
  };
  asio::write(answered, asio::buffer(request));
  ASSERT_TRUE(read_answer());
  asio::ip::tcp::socket silent(io);
  silent.connect(at);
  const auto opened = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  silent.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // Far below the keep-alive, which would otherwise have let it wait.
  EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(60));
  // The answered connection has waited longer than the head deadline by now, and then some.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out.clear();
  asio::write(answered, asio::buffer(request), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(read_answer()) << "the kept connection was closed";
}

struct Frame {
  std::uint8_t type = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

std::uint32_t read_be(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::vector<Frame> frames(const std::string& bytes) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    const std::size_t length = read_be(bytes, at, 3);
    if (at + 9 + length > bytes.size()) break;
    out.push_back({static_cast<std::uint8_t>(bytes[at + 3]), read_be(bytes, at + 5, 4) & 0x7fffffff,
                   bytes.substr(at + 9, length)});
    at += 9 + length;
  }
  return out;
}

// What the server announces in its first SETTINGS and in its first connection WINDOW_UPDATE
// comes from the limits it was given.
TEST(ServerLimits, Http2SettingsAndWindowFollowTheLimits) {
  App app;
  ServerOptions options;
  options.limits.http2.streams = 7;
  options.limits.http2.stream_window = 100'000;
  options.limits.http2.connection_window = 300'000;
  options.limits.requests.head_bytes = 5000;
  // The connection is ended by the server once it has sat idle.
  options.limits.deadlines.idle = std::chrono::milliseconds(100);
  TestServer server(app, options);

  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  const auto received = frames(raw_exchange("127.0.0.1", server.port(), preface));
  ASSERT_FALSE(received.empty());
  ASSERT_EQ(received.front().type, 4) << "SETTINGS first";
  std::map<std::uint32_t, std::uint32_t> settings;
  const std::string& entries = received.front().payload;
  for (std::size_t at = 0; at + 6 <= entries.size(); at += 6) {
    settings[read_be(entries, at, 2)] = read_be(entries, at + 2, 4);
  }
  EXPECT_EQ(settings[0x3], 7u) << "MAX_CONCURRENT_STREAMS";
  EXPECT_EQ(settings[0x4], 100'000u) << "INITIAL_WINDOW_SIZE";
  EXPECT_EQ(settings[0x6], 5000u) << "MAX_HEADER_LIST_SIZE";

  std::optional<std::uint32_t> increment;
  for (const auto& f : received) {
    if (f.type == 8 && f.stream == 0 && !increment) increment = read_be(f.payload, 0, 4) & 0x7fffffff;
  }
  ASSERT_TRUE(increment) << "a WINDOW_UPDATE for the connection";
  EXPECT_EQ(*increment, 300'000u - 65'535u) << "the connection window beyond the protocol's initial one";
  EXPECT_EQ(received.back().type, 7) << "GOAWAY once idle";
}

}  // namespace
}  // namespace korvel::net::testing
