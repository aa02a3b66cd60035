#pragma once
// Runs blocking work (password hashing, database calls, file reads) off the I/O threads and
// resumes the awaiting coroutine on its own executor.
//
// Cancellation (a request's time limit, a closed connection) reaches a job only while it still
// waits in the pool's queue: it is then dropped unrun and the await throws operation_aborted.
// A job that has started is never abandoned: the awaiting coroutine resumes only once it has
// finished, since the callable may refer to the caller's state. The coroutine's next wait then
// sees the cancellation.
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvel::support {

// The process's blocking pool, started on first use.
boost::asio::thread_pool& blocking_pool();
// Waits for the work queued and running, then leaves the pool without threads: its executor
// and timers stay valid, and what is posted to it afterwards is destroyed unrun by the shutdown.
// The program joins when its runtime stops, so that every completion has landed before the
// I/O contexts drop their pending work, and shuts the pool down only after the contexts are gone,
// since what they drop may still hold the pool's timers.
void join_blocking_pool();
// Joins and destroys the pool; the next use starts a new one.
void shutdown_blocking_pool();

namespace blocking_detail {

// Exactly one of the job and a cancellation moves the job out of `queued`; that one completes it.
enum Phase : int { queued, running, dropped };

template <class Value, class Fn, class Handler>
class Job : public std::enable_shared_from_this<Job<Value, Fn, Handler>> {
 public:
  Job(Fn fn, Handler handler)
      : fn_(std::move(fn)),
        handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(*handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void start() {
    slot_ = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot_.is_connected()) {
      slot_.assign([weak = this->weak_from_this()](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto self = weak.lock()) self->drop();
      });
    }
    boost::asio::post(blocking_pool(), [self = this->shared_from_this()] { self->run(); });
  }

 private:
  // On the awaiting coroutine's executor, from its cancellation slot.
  void drop() {
    int expected = queued;
    if (!phase_.compare_exchange_strong(expected, dropped)) return;
    complete(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)), std::nullopt);
  }

  // On a pool thread.
  void run() {
    int expected = queued;
    if (!phase_.compare_exchange_strong(expected, running)) return;
    std::exception_ptr error;
    std::optional<Value> value;
    try {
      if constexpr (std::is_same_v<Value, std::monostate>) {
        fn_();
        value.emplace();
      } else {
        value.emplace(fn_());
      }
    } catch (...) {
      error = std::current_exception();
    }
    complete(error, std::move(value));
  }

  // Posted, never run inline: a drop comes from inside the slot's handler, which the
  // completion clears.
  void complete(std::exception_ptr error, std::optional<Value> value) {
    boost::asio::post(*work_, [self = this->shared_from_this(), error, value = std::move(value)]() mutable {
      if (self->slot_.is_connected()) self->slot_.clear();
      auto handler = std::move(*self->handler_);
      self->handler_.reset();
      // A dropped job still sits in the pool's queue; it must not keep the caller's context busy.
      self->work_.reset();
      std::move(handler)(error, std::move(value));
    });
  }

  Fn fn_;
  std::optional<Handler> handler_;
  std::optional<
      std::decay_t<decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                                boost::asio::execution::outstanding_work.tracked))>>
      work_;
  boost::asio::cancellation_slot slot_;
  std::atomic<int> phase_{queued};
};

template <class Value>
struct Start {
  template <class Handler, class Fn>
  void operator()(Handler&& handler, Fn fn) const {
    using Owned = Job<Value, Fn, std::decay_t<Handler>>;
    std::make_shared<Owned>(std::move(fn), std::forward<Handler>(handler))->start();
  }
};

}  // namespace blocking_detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F&& f) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // Named, not a temporary (the co_await rule in docs/ARCHITECTURE.md).
  std::decay_t<F> fn = std::forward<F>(f);
  std::optional<Value> result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                                     void(std::exception_ptr, std::optional<Value>)>(
      blocking_detail::Start<Value>{}, boost::asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace korvel::support
