#pragma once
// Runs blocking work (password hashing, database calls, file reads) off the I/O threads and
// resumes the awaiting coroutine on its own executor.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace korvel::support {

// The process's blocking pool, started on first use. `shutdown_blocking_pool` waits for work
// already running and is called once by the program entry before it exits.
boost::asio::thread_pool& blocking_pool();
void shutdown_blocking_pool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F&& f) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  // Named, not a temporary: g++ 12 destroys a temporary closure inside co_await twice.
  auto task = [fn = std::forward<F>(f)]() mutable -> boost::asio::awaitable<R> { co_return fn(); };
  co_return co_await boost::asio::co_spawn(blocking_pool().get_executor(), std::move(task), boost::asio::use_awaitable);
}

}  // namespace korvel::support
