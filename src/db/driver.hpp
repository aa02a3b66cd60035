#pragma once
// The one face of the two database drivers. Every member blocks; the pool calls them on the
// blocking pool only, and one thread at a time per connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/sql.hpp"
#include "support/failure.hpp"

namespace korvel::db::driver {

// A connection attempt the server turned away for now (not listening yet, starting up, too
// many clients); the pool tries again until its time-out.
class Refused : public support::Failure {
 public:
  using support::Failure::Failure;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Kind kind() const = 0;

  // Starts one statement; a statement still open is discarded first.
  virtual void start(const std::string& sql, const Params& params) = 0;
  // Up to `limit` further rows of the open statement; fewer means it has finished.
  virtual std::vector<Row> next_rows(std::size_t limit) = 0;
  // Rows changed by the last finished statement.
  virtual std::uint64_t changes() const = 0;
  // Ends the open statement, dropping the rows it has not delivered.
  virtual void discard() = 0;
  virtual bool statement_open() const = 0;
  virtual bool in_transaction() const = 0;
  // False once the connection is known to be broken.
  virtual bool healthy() const = 0;
  // A round trip that throws when the connection no longer works.
  virtual void ping() = 0;

  // Runs a statement to its end and returns the rows it changed.
  std::uint64_t run(const std::string& sql, const Params& params = {});
};

// The SQLite file at `path`, created when missing; the bytes of the path are used as they are.
std::unique_ptr<Connection> open_sqlite(const std::string& path);

// Throws the library's own message when `url` is not a usable libpq connection string.
void check_postgres_url(const std::string& url);
// Throws Refused for a server that turns the attempt away for now, Failure otherwise.
std::unique_ptr<Connection> open_postgres(const std::string& url, std::chrono::seconds connect_timeout);

}  // namespace korvel::db::driver
