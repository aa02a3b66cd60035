#pragma once
// The one face of the two database drivers. One thread at a time uses a connection. Members may
// block; the pool calls them on the blocking pool, except in `inline` mode: there an SQLite
// statement that would wait for a lock or run past its time limit stops before it has had any
// effect (`Deferred`) so that the pool can run it again where waiting is fine, and a PostgreSQL
// connection never waits for its socket (the pool does, on the I/O context).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/values.hpp"
#include "support/failure.hpp"

namespace korvel::db::driver {

// A connection attempt the server turned away for now (not listening yet, starting up, too
// many clients); the pool tries again until its time-out.
class Refused : public support::Failure {
 public:
  using support::Failure::Failure;
};

// A statement stopped in `inline` mode before it changed anything: run it again on the blocking
// pool. Never reaches callers of the pool.
class Deferred : public support::Failure {
 public:
  using support::Failure::Failure;
};

// The check of a reused connection failed: the connection is given up, and the statement sent
// with the check has not run (or ran inside a transaction that losing the connection undid).
class PingFailed : public support::Failure {
 public:
  using support::Failure::Failure;
};

// A statement prepared on the connection no longer fits a changed schema (its result columns
// changed): it did not run, and the connection prepares it afresh when it runs again. Only
// statements outside a transaction are prepared, so running it again is always safe.
class Stale : public support::Failure {
 public:
  using support::Failure::Failure;
};

// Something the pool keeps with a connection (the registration of its socket with an I/O
// context). Drivers drop it before they close the connection's socket.
struct Attachment {
  virtual ~Attachment() = default;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Kind kind() const = 0;

  // Starts one statement; a statement still open is discarded first.
  virtual void start(const std::string& sql, const Params& params) = 0;
  // start() after a check of the connection (`ping`) and a transaction's BEGIN (`begin`, may be
  // null). PostgreSQL in inline mode sends all of them in one round trip, and only a statement
  // whose loss with the connection undoes nothing (a read, or anything inside a transaction)
  // may be sent with the check; elsewhere they run one after the other. A failed check throws
  // PingFailed, when it is known.
  virtual void start_after(bool ping, const char* begin, const std::string& sql, const Params& params);
  // Up to `limit` further rows of the open statement; fewer means it has finished.
  virtual std::vector<Row> next_rows(std::size_t limit) = 0;
  // Rows changed by the last finished statement.
  virtual std::uint64_t changes() const = 0;
  // Ends the open statement, dropping the rows it has not delivered.
  virtual void discard() = 0;
  virtual bool statement_open() const = 0;
  // Ends the open statement without waiting for the rows it has not delivered yet: for a
  // caller that gave up on a long result. Blocking mode. Afterwards no statement is open and the
  // connection is ready for the next one, or it is no longer healthy and must be closed.
  virtual void abandon() { discard(); }
  virtual bool in_transaction() const = 0;
  // False once the connection is known to be broken.
  virtual bool healthy() const = 0;
  // A round trip that throws when the connection no longer works.
  virtual void ping() = 0;

  // Inline mode: lock waits fail at once, and a statement still running at `stop_at` (when
  // given) is interrupted; both throw Deferred. Only statements that read may be given a time
  // limit: an interrupted write inside a transaction would roll the transaction back. Off, the
  // connection waits for locks as its busy timeout says and runs statements to their end.
  virtual void set_inline(bool on, std::optional<std::chrono::steady_clock::time_point> stop_at = std::nullopt) {
    (void)on;
    (void)stop_at;
  }

  // Non-blocking statements (PostgreSQL, in inline mode): the socket to watch, or -1 when the
  // connection has none; flush() sends what it can and says whether all went; consume() reads
  // what has arrived. next_rows() then returns fewer rows while more are still on their way.
  virtual int socket() const { return -1; }
  virtual bool flush() { return true; }
  virtual void consume() {}

  // Runs a statement to its end and returns the rows it changed.
  std::uint64_t run(const std::string& sql, const Params& params = {});

  std::unique_ptr<Attachment> attachment;
};

// The SQLite file at `path`, created when missing; the bytes of the path are used as they are.
std::unique_ptr<Connection> open_sqlite(const std::string& path);
// A connection that only reads the existing SQLite file at `path` (a WAL reader: it sees every
// committed change and never takes the write lock).
std::unique_ptr<Connection> open_sqlite_reader(const std::string& path);

// Throws the library's own message when `url` is not a usable libpq connection string.
void check_postgres_url(const std::string& url);
// Throws Refused for a server that turns the attempt away for now, Failure otherwise.
std::unique_ptr<Connection> open_postgres(const std::string& url, std::chrono::seconds connect_timeout);

}  // namespace korvel::db::driver
