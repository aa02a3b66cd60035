// What only connections use: how the server's stop reaches a connection's current phase
// (Tracker), and how a session calls its handler and reports a failure.
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "net/connection.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"

namespace korvel::net::detail {

void Tracker::request_stop() {
  asio::post(executor, [self = shared_from_this()] {
    self->stopping = true;
    if (self->on_stop) self->on_stop();
  });
}

void Tracker::force_close() {
  asio::post(executor, [self = shared_from_this()] {
    self->stopping = true;
    if (self->socket) {
      boost::system::error_code ignored;
      self->socket->close(ignored);
    }
    if (self->on_force) self->on_force();
  });
}

void log_connection_failure(std::exception_ptr error, std::string_view what) noexcept {
  if (!error) return;
  const std::string text = support::exception_text(error);
  support::log_error(support::log_target::http, "connection task failed", {{"work", what}, {"error", text}});
}

namespace {

// The handler's place in its tracker's counts, from its start to its end however it ends.
class HandlerCount {
 public:
  HandlerCount(Request& request, Tracker& tracker) : request_(request), served_(tracker.served) {
    served_->fetch_add(1, std::memory_order_relaxed);
    request_.on_waiting = [&tracker](bool waiting) {
      if (waiting) {
        tracker.waiting.fetch_add(1, std::memory_order_relaxed);
      } else {
        tracker.waiting.fetch_sub(1, std::memory_order_relaxed);
      }
    };
  }
  ~HandlerCount() {
    request_.set_waiting(false);
    request_.on_waiting = nullptr;
    served_->fetch_sub(1, std::memory_order_relaxed);
  }
  HandlerCount(const HandlerCount&) = delete;
  HandlerCount& operator=(const HandlerCount&) = delete;

 private:
  Request& request_;
  std::shared_ptr<std::atomic<std::uint32_t>> served_;
};

// A response counts as served until the server drops what it holds for it, once its bytes are
// written or the connection is gone.
struct ServedUntilWritten {
  ServedUntilWritten(std::shared_ptr<std::atomic<std::uint32_t>> c, std::shared_ptr<void> h)
      : count(std::move(c)), hold(std::move(h)) {
    count->fetch_add(1, std::memory_order_relaxed);
  }
  ~ServedUntilWritten() { count->fetch_sub(1, std::memory_order_relaxed); }
  ServedUntilWritten(const ServedUntilWritten&) = delete;
  ServedUntilWritten& operator=(const ServedUntilWritten&) = delete;

  std::shared_ptr<std::atomic<std::uint32_t>> count;
  std::shared_ptr<void> hold;
};

}  // namespace

asio::awaitable<Response> call_handler(const Handler& handler, Request& request, Tracker& tracker) {
  const HandlerCount counted(request, tracker);
  bool failed = false;
  Response res;
  try {
    res = co_await handler(request);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    res = Response{};
    res.status = 500;
  }
  res.hold = std::make_shared<ServedUntilWritten>(tracker.served, std::move(res.hold));
  co_return res;
}

}  // namespace korvel::net::detail
