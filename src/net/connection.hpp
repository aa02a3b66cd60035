#pragma once
// What the pieces of one connection share: the server's handler, options and limits, the peer,
// and the tracker through which the server asks the connection to stop. Internal to the net
// module.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/deadlines.hpp"
#include "net/http.hpp"
#include "support/limits.hpp"

namespace korvel::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Lives on the connection's executor (see connection_executor); every member is touched only
// there. The server reaches it through `request_stop` and `force_close`, which post onto it.
//
// Its hooks: who sets each, in which phase, and who fires it.
//   hook               set by: phase                                   fired by
//   on_end             server.cpp: once, before the connection starts  ~Tracker
//   on_first_request   server.cpp: once, before the connection starts  request_seen(), from
//                                                                      http1_session.cpp (a head
//                                                                      read whole) and
//                                                                      http2/receive.cpp (a
//                                                                      stream's request head)
//   on_handshake_done  server.cpp: once, on a TLS listener             handshake_done(), from
//                                                                      detect.cpp
//   on_stop            detect.cpp: TLS hello, handshake, protocol      request_stop()
//                      detection; http1_session.cpp: waiting for a
//                      head, lingering at close; http2/session.cpp:
//                      the whole session
//   on_force           http1_session.cpp: a handler running;           force_close(), once it
//                      http2/session.cpp: the whole session            has closed the socket
// A phase sets on_stop and on_force on entry and clears them on leaving; the other three fire
// at most once. request_stop and force_close are defined in connection.cpp.
struct Tracker : std::enable_shared_from_this<Tracker> {
  explicit Tracker(asio::any_io_executor ex) : executor(std::move(ex)) {}
  // The registry learns of the end from here rather than from the connection task's completion:
  // a connection whose task was torn down by an exception still ends.
  ~Tracker() {
    if (on_end) on_end();
  }

  asio::any_io_executor executor;
  bool stopping = false;
  tcp::socket* socket = nullptr;   // null once the connection has ended
  std::function<void()> on_stop;   // the current phase's reaction to a graceful stop
  std::function<void()> on_force;  // cancels the handlers still running
  std::function<void()> on_end;    // set once, before the connection starts
  // Set before the connection starts; the listener's count of connections without a request,
  // and of handshakes in progress, learns of each milestone once.
  std::function<void()> on_first_request;
  std::function<void()> on_handshake_done;
  void request_seen() {
    if (auto f = std::exchange(on_first_request, nullptr)) f();
  }
  void handshake_done() {
    if (auto f = std::exchange(on_handshake_done, nullptr)) f();
  }

  // Read by the listener from its own strand: whether the connection waits for its peer with
  // no request under way (handshake, request head, keep-alive, HTTP/2 without streams), and
  // since when. The oldest such connection makes room when descriptors run short.
  std::atomic<bool> idle{true};
  std::atomic<std::int64_t> idle_since{now_ticks()};
  void set_idle(bool value) {
    if (value && !idle.load(std::memory_order_relaxed)) idle_since.store(now_ticks(), std::memory_order_relaxed);
    idle.store(value, std::memory_order_relaxed);
  }
  static std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

  // Also read by the listener: the requests being served (a handler running, or a response
  // whose bytes are not all written), and of them those that only wait for room (see
  // Request::set_waiting). A connection all of whose requests wait is closed, when descriptors
  // run short, before one with a request being served. The first count is shared with the
  // responses, which may outlive the tracker.
  std::shared_ptr<std::atomic<std::uint32_t>> served = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::atomic<std::uint32_t> waiting{0};
  bool only_waits() const {
    const auto under_way = served->load(std::memory_order_relaxed);
    return under_way != 0 && waiting.load(std::memory_order_relaxed) >= under_way;
  }

  void request_stop();
  void force_close();
};

struct ConnectionContext {
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<Tracker> tracker;
  std::optional<std::string> peer_ip;
  bool tls = false;
  std::optional<std::chrono::milliseconds> request_limit;  // see ServerOptions
  std::shared_ptr<const support::Limits> limits;           // the server's, never null
  std::shared_ptr<const std::string> https_address;        // see ServerOptions; may be null
};

namespace ssl = asio::ssl;

// Serves one accepted connection to its end: TLS handshake when `tls_context` is set, then
// HTTP/2 on the client preface (when allowed), else HTTP/1.1.
asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionContext cx, ssl::context* tls_context, bool http2);

// Runs a session to its end; the initial bytes already read sit in `buffer`.
template <class Stream>
asio::awaitable<void> run_http1(Stream& stream, boost::beast::flat_buffer& buffer, ConnectionContext& cx);
template <class Stream>
asio::awaitable<void> run_http2(Stream& stream, boost::beast::flat_buffer& buffer, ConnectionContext& cx);

// Closes with a reset (SO_LINGER with linger 0): the kernel drops what the peer has not taken
// at once, instead of keeping it for the orphaned socket until the peer's window opens or the
// retransmissions give up. For a peer cut off because it took nothing for too long.
inline void reset_connection(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// What the kernel already knows of the peer's end of a connection, asked without reading: that
// it reset the connection (or a write to it failed), and that it has sent its last byte, which
// over HTTP/1.1 may still be a client that waits for its answers.
struct PeerEnd {
  bool reset = false;
  bool finished_sending = false;
};
inline PeerEnd peer_end(tcp::socket& socket) {
  if (!socket.is_open()) return {.reset = true, .finished_sending = true};
  pollfd watched{.fd = socket.native_handle(), .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&watched, 1, 0) <= 0) return {};
  const bool reset = (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  return {.reset = reset, .finished_sending = reset || (watched.revents & POLLRDHUP) != 0};
}

// The plain socket under either kind of stream.
inline tcp::socket& lowest(tcp::socket& s) { return s; }
inline tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

// Logs an exception that ended one connection's or one stream's work; nothing when `error` is
// null. `what` names the work ("connection", "stream").
void log_connection_failure(std::exception_ptr error, std::string_view what) noexcept;

// Calls the handler; an escaping exception becomes a bare 500 (a cancelled handler too, whose
// response then goes nowhere). The handler counts on `tracker` while it runs.
asio::awaitable<Response> call_handler(const Handler& handler, Request& request, Tracker& tracker);

}  // namespace korvel::net::detail
