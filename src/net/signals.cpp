#include "net/signals.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <mutex>
#include <optional>

#include "support/failure.hpp"

namespace asio = boost::asio;

namespace korvel::net {

namespace {

// Asio puts the default disposition back when the last signal_set of a signal goes away. This
// set is never waited on and never destroyed, so the handlers stay installed after every wait
// has been released and a late signal is simply dropped.
void keep_handlers_installed(const asio::any_io_executor& ex) {
  static std::once_flag once;
  static asio::signal_set* keeper = nullptr;
  std::call_once(once, [&] {
    keeper = new asio::signal_set(ex);
    boost::system::error_code ignored;
    keeper->add(SIGTERM, ignored);
    keeper->add(SIGINT, ignored);
  });
}

}  // namespace

struct StopWait::State {
  std::mutex mutex;
  std::optional<asio::signal_set> signals;
  bool completed = false;
};

StopWait::StopWait() : state_(std::make_shared<State>()) {}

bool StopWait::completed() const {
  std::lock_guard lock(state_->mutex);
  return state_->completed;
}

void StopWait::subscribe(const asio::any_io_executor& ex) {
  std::lock_guard lock(state_->mutex);
  if (state_->completed || state_->signals) return;
  auto& set = state_->signals.emplace(ex);
  boost::system::error_code ec;
  set.add(SIGTERM, ec);
  if (ec) {
    state_->signals.reset();
    throw support::Failure::os_error(ec.value()).context("install SIGTERM handler");
  }
  keep_handlers_installed(ex);
  set.add(SIGINT, ec);
  if (ec) {
    // Without SIGINT the wait ends at once, as if the signal had come.
    state_->completed = true;
    state_->signals.reset();
  }
}

asio::awaitable<void> StopWait::wait() {
  auto ex = co_await asio::this_coro::executor;
  auto state = state_;
  subscribe(ex);
  if (completed()) co_return;
  boost::system::error_code ec;
  co_await state->signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(ec);
    }
  }
  std::lock_guard lock(state->mutex);
  state->completed = true;
  // Wakes any other coroutine awaiting the same wait; they then see it completed.
  state->signals->cancel();
}

}  // namespace korvel::net
