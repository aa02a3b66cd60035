/*
 * Chooses the executor for each accepted connection. The ConnectionWorkers service registered on
 * the listener's execution context hands out its worker executors in turn through an atomic
 * counter. When the context has no such service, or the service holds no workers, the connection
 * gets a new strand on the listener's executor instead.
 */
#include "net/connection_workers.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace korvel::net {

boost::asio::execution_context::id ConnectionWorkers::id;

ConnectionWorkers::ConnectionWorkers(boost::asio::execution_context& owner,
                                     std::vector<boost::asio::any_io_executor> workers)
    : boost::asio::execution_context::service(owner), workers_(std::move(workers)) {}

boost::asio::any_io_executor ConnectionWorkers::next(const boost::asio::any_io_executor& fallback) {
  if (workers_.empty()) return fallback;
  // Round robin: with 3 workers, turns 0, 1, 2, 3 pick workers 0, 1, 2, 0. The counter only
  // spreads connections and orders no other memory.
  return workers_[turn_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
}

boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& listener) {
  auto& context = boost::asio::query(listener, boost::asio::execution::context);
  if (boost::asio::has_service<ConnectionWorkers>(context)) {
    auto& workers = boost::asio::use_service<ConnectionWorkers>(context);
    if (workers.size() > 0) return workers.next(listener);
  }
  return boost::asio::make_strand(listener);
}

}  // namespace korvel::net
