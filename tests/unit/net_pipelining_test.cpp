// Pipelined HTTP/1.1: responses that wait for one write still come whole and in order, and
// none is held back while the server waits for the client.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "net_test_server.hpp"

namespace korvel::net::testing {
namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Reads from `socket` until `out` holds `what`; false when the peer closes first.
bool read_until(asio::ip::tcp::socket& socket, std::string& out, const std::string& what) {
  while (out.find(what) == std::string::npos) {
    char chunk[4096];
    boost::system::error_code ec;
    auto n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) return false;
    out.append(chunk, n);
  }
  return true;
}

// Reads from `socket` until `arrived(out)`; false when the peer closes first.
template <class Arrived>
bool read_until_arrived(asio::ip::tcp::socket& socket, std::string& out, Arrived arrived) {
  while (!arrived(out)) {
    char chunk[4096];
    boost::system::error_code ec;
    auto n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) return false;
    out.append(chunk, n);
  }
  return true;
}

TEST(NetPipelining, ManyRequestsInOneSendAreAnsweredWholeAndInOrder) {
  App app;
  TestServer server(app);
  // More requests than one write gathers, with a large response among them and a HEAD.
  std::string requests;
  for (int i = 0; i < 40; ++i) {
    if (i == 7) {
      requests += "GET /big?n=200000 HTTP/1.1\r\nHost: a\r\n\r\n";
    } else if (i == 9) {
      requests += "HEAD /head HTTP/1.1\r\nHost: a\r\n\r\n";
    } else {
      requests += "GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    }
  }
  requests += "GET /echo?n=last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  auto out = raw_exchange("127.0.0.1", server.port(), requests);
  EXPECT_EQ(count_of(out, "HTTP/1.1 200 OK\r\n"), 41u);
  std::size_t at = 0;
  for (int i = 0; i < 40; ++i) {
    if (i == 7 || i == 9) continue;
    auto next = out.find("target=/echo?n=" + std::to_string(i) + "\n", at);
    ASSERT_NE(next, std::string::npos) << "response " << i;
    at = next;
  }
  EXPECT_NE(out.find("target=/echo?n=last\n", at), std::string::npos);
  EXPECT_NE(out.find(std::string(200000, 'b')), std::string::npos);
  EXPECT_EQ(out.find("0123456789"), std::string::npos) << "HEAD sent a body";
}

TEST(NetPipelining, AnswersAreOutBeforeTheServerWaitsForTheClient) {
  App app;
  TestServer server(app);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  std::string out;
  // A whole request and the start of the next: the first answer must not wait for the rest.
  asio::write(socket, asio::buffer(std::string("GET /echo?n=1 HTTP/1.1\r\nHost: a\r\n\r\nGET /echo?n=2 HT")));
  ASSERT_TRUE(read_until(socket, out, "target=/echo?n=1\n")) << out;
  // The client waits for 100 Continue before it sends the body; the answer to the request in
  // front of it must already be out by then.
  asio::write(socket, asio::buffer(std::string("TP/1.1\r\nHost: a\r\n\r\n"
                                               "POST /upload?limit=100 HTTP/1.1\r\nHost: a\r\n"
                                               "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n")));
  ASSERT_TRUE(read_until(socket, out, "HTTP/1.1 100 Continue\r\n\r\n")) << out;
  auto second = out.find("target=/echo?n=2\n");
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(second, out.find("HTTP/1.1 100 Continue"));
  asio::write(socket, asio::buffer(std::string("hello")));
  asio::write(socket, asio::buffer(std::string("GET /echo?n=3 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")));
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  auto upload = out.find("got=5 sum=");
  ASSERT_NE(upload, std::string::npos) << out;
  EXPECT_LT(upload, out.find("target=/echo?n=3\n"));
}

// A body of announced length that arrives in many small pieces, read straight or one socket
// read at a time, comes whole and in order, and the request sent right behind it in the same
// write is served next on the connection.
TEST(NetPipelining, ABodyArrivingInPiecesIsReadWholeAndTheNextRequestFollows) {
  App app;
  TestServer server(app);
  std::string body;
  for (int i = 0; i < 300 * 1024; ++i) body.push_back(static_cast<char>((i * 131) % 251));
  for (int paced : {0, 1}) {
    SCOPED_TRACE(paced ? "paced" : "straight");
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(socket,
                asio::buffer("POST /upload?limit=1000000&paced=" + std::to_string(paced) +
                             " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    constexpr std::size_t piece = 1000;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      std::string bytes = body.substr(at, piece);
      if (at + piece >= body.size()) bytes += "GET /echo?n=after HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(bytes));
      if ((at / piece) % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string out;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    const auto upload = out.find("got=" + std::to_string(body.size()) + " sum=" + std::to_string(checksum(body)));
    ASSERT_NE(upload, std::string::npos) << out.substr(0, 400);
    EXPECT_LT(upload, out.find("target=/echo?n=after\n"));
  }
}

// Past either cap on the answers that wait for one write, what waits goes out before the next
// request is served, although that request is here whole: the answers must not wait for a
// handler that takes its time.
TEST(NetPipelining, AnswersPastAPipelineCapGoOutBeforeTheNextRequestIsServed) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string ahead;
    std::function<bool(const std::string&)> answered;
  };
  const Case cases[] = {
      {"responses", sixteen,
       [](const std::string& out) { return out.find("target=/echo?n=15\n") != std::string::npos; }},
      {"bytes", "GET /big?n=70000 HTTP/1.1\r\nHost: a\r\n\r\n",
       [](const std::string& out) {
         auto body = out.find("\r\n\r\n");
         return body != std::string::npos && out.size() >= body + 4 + 70000;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    TestServer server(app);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(socket, asio::buffer(c.ahead + "GET /gate HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(app.gate_entered.wait());
    // Held back, the answers would come only once the gate gives up, a minute on.
    std::string out;
    ASSERT_TRUE(read_until_arrived(socket, out, c.answered)) << out.substr(0, 400);
    app.gate.open();
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    EXPECT_NE(out.find("released"), std::string::npos) << out.substr(0, 400);
  }
}

// Whether the connection stays is the head's to say: a Connection: close among the trailer
// fields, which the parser adds to the head's once the body is in, leaves the next request
// served (trailers control no connection, RFC 9110 6.5.1).
TEST(NetPipelining, ATrailerDoesNotEndTheConnection) {
  App app;
  TestServer server(app);
  auto out = raw_exchange("127.0.0.1", server.port(),
                          "POST /upload?limit=100 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n0\r\nConnection: close\r\n\r\n"
                          "GET /echo?n=after HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("got=5 sum=" + std::to_string(checksum("hello"))), std::string::npos) << out;
  EXPECT_NE(out.find("target=/echo?n=after\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvel::net::testing
