#pragma once
// The two clocks a connection is held to: how long its peer may take in a phase (Deadline), and
// how long a handler may run (HandlerLimit). Each costs one timer per connection, however many
// phases and handlers it has. Internal to the net module.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "net/http.hpp"

namespace korvel::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

}  // namespace korvel::net::detail
