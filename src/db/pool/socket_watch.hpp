#pragma once
// PostgreSQL statements without blocking: the I/O context watches the connection's socket while
// libpq sends the statement and reads its rows, so a statement costs no thread of the blocking
// pool. A watch is kept with its connection while the connection stays on the same context, so
// that the socket is registered once rather than for every statement.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <memory>
#include <optional>

#include "db/drivers/driver.hpp"
#include "db/pool/statement.hpp"

namespace korvel::db::detail {

// Waits on an I/O context for a PostgreSQL connection's socket to have something to read. A
// peek at one byte, not a readiness wait: the reactor tries it at once, so data that arrived
// before the wait began is never missed, and libpq still reads every byte itself. When the
// context goes away (its services shut down before its reactor does) the watch lets go of the
// socket, so a connection that outlives the context never touches the context again.
class SocketWatch final : public driver::Attachment {
 public:
  struct Registry;

  SocketWatch(const boost::asio::any_io_executor& ex, int fd);
  ~SocketWatch() override;
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  bool usable_on(const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<void> readable();
  // Under the registry's lock.
  void let_go();

 private:
  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::generic::stream_protocol::socket> socket_;
  std::shared_ptr<Registry> registry_;
};

// Ends the statement a call cancelled before its answer left open on a PostgreSQL connection,
// in inline mode. True when the connection is then inside a transaction: a BEGIN that call sent
// may have opened it.
boost::asio::awaitable<bool> end_left_statement(driver::Connection& c, SocketWatch& watch);

// One statement on a PostgreSQL connection in inline mode: sent at once, rows read as they come,
// after any statement left open (end_left_statement). `check` and `begin` go out with it (see
// driver::Connection::start_after).
boost::asio::awaitable<Outcome> run_on_socket(driver::Connection& c, SocketWatch& watch, const Statement& st,
                                              bool check, const char* begin);

}  // namespace korvel::db::detail
