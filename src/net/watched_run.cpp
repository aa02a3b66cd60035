/*
 * Runs a server to its end while a watcher coroutine runs on a strand of its own, then cancels the
 * watcher and passes on any failure of the server.
 */
#include "net/watched_run.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

namespace korvel::net {

namespace asio = boost::asio;

asio::awaitable<void> run_watched(std::shared_ptr<Server> server, asio::awaitable<void> watcher) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto watcher_cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, std::move(watcher),
                 asio::bind_cancellation_slot(watcher_cancel->slot(), [watcher_cancel](std::exception_ptr) {}));
  std::exception_ptr failure;
  try {
    co_await server->run();
  } catch (...) {
    failure = std::current_exception();
  }
  // The emit is posted to the watcher's strand, since a cancellation signal must not be used
  // concurrently with the operations bound to its slot.
  asio::post(strand, [watcher_cancel] { watcher_cancel->emit(asio::cancellation_type::terminal); });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel::net
