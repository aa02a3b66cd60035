#pragma once
// What the pieces of one connection share: the server's handler, options and limits, the peer,
// and the tracker through which the server asks the connection to stop. Internal to the net
// module.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http.hpp"
#include "support/limits.hpp"

namespace korvel::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using TlsStream = asio::ssl::stream<tcp::socket>;

// Lives on the connection's executor (see connection_executor); every member is touched only
// there. The server reaches it through `request_stop` and `force_close`, which post onto it.
struct Tracker : std::enable_shared_from_this<Tracker> {
  explicit Tracker(asio::any_io_executor ex) : executor(std::move(ex)) {}
  // The registry learns of the end from here rather than from the connection task's completion:
  // a connection whose task was torn down by an exception still ends.
  ~Tracker() {
    if (on_end) on_end();
  }

  asio::any_io_executor executor;
  bool stopping = false;
  tcp::socket* socket = nullptr;            // null once the connection has ended
  std::function<void()> on_stop;            // the current phase's reaction to a graceful stop
  std::function<void()> on_force;           // cancels the handlers still running
  std::function<void()> on_end;             // set once, before the connection starts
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

// Ends a phase in which the peer makes no progress in time: on expiry it cancels every
// operation on the socket, which then completes with operation_aborted. `arm` restarts it.
// Lives on the connection's executor, as its socket does.
//
// Arming and disarming only move a time point: the timer is left waiting where it is and, when
// it fires early, waits again for what is due then. Only a deadline earlier than the timer's
// moves the timer. A connection that arms a phase per request therefore costs no timer
// operation per request, and no update of the reactor's timer descriptor.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  ~Deadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(std::chrono::milliseconds limit) {
    auto& s = *state_;
    s.expired = false;
    s.due = Clock::now() + limit;
    if (!s.waiting || s.due < s.timer.expiry()) wait(state_);
  }
  void disarm() { state_->due = Clock::time_point::max(); }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;
    asio::steady_timer timer;
    Clock::time_point due = Clock::time_point::max();
    std::uint64_t round = 0;  // the wait that counts; earlier ones were moved
    bool waiting = false;
    bool expired = false;
  };

  static void wait(const std::shared_ptr<State>& state) {
    auto round = ++state->round;
    state->waiting = true;
    state->timer.expires_at(state->due);
    state->timer.async_wait([state, round](boost::system::error_code ec) {
      if (round != state->round || !state->socket) return;
      state->waiting = false;
      if (ec || state->due == Clock::time_point::max()) return;
      if (Clock::now() < state->due) {
        wait(state);
        return;
      }
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// Holds the handlers of one connection to the request time limit. A handler that runs past it
// has its request marked `timed_out` and is cancelled; it still answers, and that answer is
// sent. As with Deadline, starting and finishing a handler only record its due time: the one
// timer waits for the oldest and, when it fires early, waits again, so a handler costs no timer
// operation. Due times follow the start order, since the limit is one for all.
class HandlerLimit {
 public:
  using Clock = std::chrono::steady_clock;

  HandlerLimit(const asio::any_io_executor& ex, std::optional<std::chrono::milliseconds> limit)
      : state_(limit ? std::make_shared<State>(ex, *limit) : nullptr) {}
  ~HandlerLimit() {
    if (!state_) return;
    state_->entries.clear();
    state_->alive = false;
    state_->timer.cancel();
  }
  HandlerLimit(const HandlerLimit&) = delete;
  HandlerLimit& operator=(const HandlerLimit&) = delete;

  // The handler of `request`, cancelled through `signal`, begins now; both outlive its finish.
  std::uint64_t start(Request& request, asio::cancellation_signal& signal) {
    if (!state_) return 0;
    auto& s = *state_;
    const auto ticket = ++s.next_ticket;
    s.entries.push_back(Entry{ticket, Clock::now() + s.limit, &request, &signal});
    if (!s.waiting) wait(state_);
    return ticket;
  }
  void finish(std::uint64_t ticket) {
    if (!state_) return;
    auto& entries = state_->entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->ticket == ticket) {
        entries.erase(it);
        return;
      }
    }
  }

 private:
  struct Entry {
    std::uint64_t ticket;
    Clock::time_point due;
    Request* request;
    asio::cancellation_signal* signal;
  };
  struct State {
    State(const asio::any_io_executor& ex, std::chrono::milliseconds l) : timer(ex), limit(l) {}
    asio::steady_timer timer;
    std::chrono::milliseconds limit;
    std::deque<Entry> entries;
    std::uint64_t next_ticket = 0;
    bool waiting = false;
    bool alive = true;
  };

  static void wait(const std::shared_ptr<State>& state) {
    state->waiting = true;
    state->timer.expires_at(state->entries.front().due);
    state->timer.async_wait([state](boost::system::error_code) {
      state->waiting = false;
      if (!state->alive) return;
      auto& entries = state->entries;
      while (!entries.empty() && entries.front().due <= Clock::now()) {
        // Taken out first: the cancellation may finish the handler at once.
        const Entry due = entries.front();
        entries.pop_front();
        due.request->timed_out = true;
        due.signal->emit(asio::cancellation_type::terminal);
        if (!state->alive) return;
      }
      if (!entries.empty() && !state->waiting) wait(state);
    });
  }

  std::shared_ptr<State> state_;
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
asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionContext cx, ssl::context* tls_context,
                                       bool http2);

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

// How many connections a listener keeps at most: the descriptor limit (raised to its hard
// ceiling on first call) less a reserve for everything else the process opens.
std::size_t connection_cap();

// Logs an exception that ended one connection's or one stream's work; nothing when `error` is
// null. `what` names the work ("connection", "stream").
void log_connection_failure(std::exception_ptr error, std::string_view what) noexcept;

// Calls the handler; an escaping exception becomes a bare 500 (a cancelled handler too, whose
// response then goes nowhere). The handler counts on `tracker` while it runs.
asio::awaitable<Response> call_handler(const Handler& handler, Request& request, Tracker& tracker);

}  // namespace korvel::net::detail
