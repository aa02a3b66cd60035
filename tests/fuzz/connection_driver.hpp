#pragma once
// Drives the server's real connection code over one end of a socket pair: the peer writes the
// fuzz input, closes its sending side and reads whatever the server answers until it closes.
// The handler is trivial but reads bodies when the target asks, so that the body readers run.
// An exception that escapes a connection (logged as "connection task failed") is a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/connection.hpp"
#include "support/limits.hpp"
#include "support/log.hpp"

namespace korvel::fuzz {

namespace asio = boost::asio;

class AbortOnError final : public support::Logger {
 public:
  bool enabled(support::LogLevel level, std::string_view) const noexcept override {
    return level == support::LogLevel::error;
  }
  void write(support::LogLevel, std::string_view target, std::string_view message,
             std::span<const support::LogField>) noexcept override {
    std::fprintf(stderr, "error logged: %.*s %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
    std::abort();
  }
};

inline void set_up_connection_fuzzing() {
  static AbortOnError logger;
  support::install_logger(&logger);
}

// The server's limits with the deadlines a peer meets by waiting: short enough that an input
// which makes the server wait for its peer ends in a few seconds, long enough that no ordinary
// input meets them.
inline const std::shared_ptr<const support::Limits>& fuzz_limits() {
  static const auto limits = [] {
    support::Limits l;
    for (auto* deadline : {&l.deadlines.detect, &l.deadlines.head, &l.deadlines.keep_alive, &l.deadlines.idle,
                           &l.deadlines.write_stall, &l.deadlines.body_stall}) {
      *deadline = std::chrono::milliseconds(2000);
    }
    return std::make_shared<const support::Limits>(l);
  }();
  return limits;
}

inline std::size_t number_after(std::string_view target, std::string_view key) {
  auto at = target.find(key);
  if (at == std::string_view::npos) return 0;
  std::size_t n = 0;
  for (at += key.size(); at < target.size() && target[at] >= '0' && target[at] <= '9' && n < 100'000'000; ++at) {
    n = n * 10 + static_cast<std::size_t>(target[at] - '0');
  }
  return n;
}

// "/body?limit=N" reads the body within N bytes ("&pace" with the stall deadline); any other
// target leaves it unread. "?size=N" answers N bytes.
inline net::Handler fuzz_handler() {
  return [](net::Request& req) -> asio::awaitable<net::Response> {
    net::Response res;
    std::string_view target = req.target;
    if (target.starts_with("/body")) {
      net::BodyPace pace;
      if (target.find("pace") != std::string_view::npos) pace.stall = fuzz_limits()->deadlines.body_stall;
      try {
        auto body = co_await req.read_body(number_after(target, "limit="), pace);
        res.body = std::to_string(body.size());
      } catch (const net::BodyTooLarge&) {
        res.status = 413;
      } catch (const net::BodyError&) {
        res.status = 400;
      }
    }
    res.body.append(std::min<std::size_t>(number_after(target, "size="), 1 << 20), 'x');
    if (target.find("length") != std::string_view::npos) res.headers.push_back({"Content-Length", "7"});
    res.headers.push_back({"X-Method", req.method});
    co_return res;
  };
}

// Serves one connection whose peer sends `input`; returns what the server wrote.
inline std::string serve_input(std::string_view input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  net::detail::tcp::socket server(strand);
  // The session speaks to its socket only through reads, writes, cancel, shutdown and close,
  // which a Unix stream socket answers as a TCP one would.
  server.assign(net::detail::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket peer(io, asio::local::stream_protocol(), fds[1]);

  net::detail::ConnectionContext cx;
  static const auto handler = std::make_shared<const net::Handler>(fuzz_handler());
  cx.handler = handler;
  cx.tracker = std::make_shared<net::detail::Tracker>(strand);
  cx.peer_ip = "127.0.0.1";
  cx.limits = fuzz_limits();
  asio::co_spawn(strand, net::detail::serve_connection(std::move(server), std::move(cx), nullptr, true),
                 [](std::exception_ptr error) {
                   if (error) std::abort();
                 });

  // Written and read at once: a server that answers while the input still comes must not wait
  // for a reader.
  auto fail_on_error = [](std::exception_ptr error) {
    if (error) std::abort();
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(peer, asio::buffer(input.data(), input.size()), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        peer.shutdown(asio::socket_base::shutdown_send, ignored);
      },
      fail_on_error);
  std::string answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char chunk[16 * 1024];
        for (;;) {
          auto [ec, n] = co_await peer.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
          answer.append(chunk, n);
          if (ec) break;
        }
      },
      fail_on_error);
  io.run();
  return answer;
}

}  // namespace korvel::fuzz
