#pragma once
// The I/O contexts that serve connections, one thread each, attached to the runtime's main
// context. A listener on that context hands each new connection to the next worker in turn, so
// the threads do not contend on one scheduler. Each worker is run by exactly one thread, so the
// work of a connection on it is serialised without a strand. Without workers (tests, tools)
// connections stay on the listener's own context, which several threads may run: there each
// connection gets a strand.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <atomic>
#include <vector>

namespace korvel::net {

class ConnectionWorkers final : public boost::asio::execution_context::service {
 public:
  using key_type = ConnectionWorkers;
  static boost::asio::execution_context::id id;

  explicit ConnectionWorkers(boost::asio::execution_context& owner) : ConnectionWorkers(owner, {}) {}
  ConnectionWorkers(boost::asio::execution_context& owner, std::vector<boost::asio::any_io_executor> workers);

  // The worker for the next connection, or `fallback` when there is none.
  boost::asio::any_io_executor next(const boost::asio::any_io_executor& fallback);
  std::size_t size() const { return workers_.size(); }

 private:
  void shutdown() override {}

  const std::vector<boost::asio::any_io_executor> workers_;
  std::atomic<std::size_t> turn_{0};
};

// The executor a new connection accepted on `listener` runs on; its handlers never run
// concurrently with each other.
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& listener);

}  // namespace korvel::net
