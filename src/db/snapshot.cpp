// Backup snapshot statements. Closures are named before co_await (the co_await rule in docs/ARCHITECTURE.md).
#include "db/snapshot.hpp"

namespace korvel::db {

// On PostgreSQL the isolation level must be set before the transaction's first query, so it is
// sent straight after begin and before any snapshot read. On SQLite nothing is sent here; the
// snapshot is fixed later, by the first snapshot read.
boost::asio::awaitable<Transaction> begin_snapshot(DbPool& pool) {
  Transaction tx = co_await pool.begin();
  if (tx.kind() == Kind::postgres) {
    co_await tx.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY");
  }
  co_return tx;
}

boost::asio::awaitable<std::uint64_t> snapshot_users(SqlRunner& tx, std::function<void(const User&)> each) {
  // The decoder takes the row by move, so large texts are moved into the record rather than
  // copied. It then hands the record to `each` before the next row is read.
  std::function<void(Row&)> decode = [each = std::move(each)](Row& row) { each(user_from_row(std::move(row))); };
  co_return co_await tx.for_each_row("SELECT * FROM kr_users ORDER BY id", std::move(decode));
}

boost::asio::awaitable<std::uint64_t> snapshot_bundles(SqlRunner& tx, std::function<void(const Bundle&)> each) {
  std::function<void(Row&)> decode = [each = std::move(each)](Row& row) { each(bundle_from_row(std::move(row))); };
  // User and namespace together give each row a fixed place, so two backups of the same data
  // stream their rows in the same order.
  co_return co_await tx.for_each_row("SELECT * FROM kr_bundles ORDER BY user_id,namespace", std::move(decode));
}

boost::asio::awaitable<std::uint64_t> snapshot_events(SqlRunner& tx, std::function<void(const Event&)> each) {
  std::function<void(Row&)> decode = [each = std::move(each)](Row& row) { each(event_from_row(std::move(row))); };
  // Several events can share a time, so id breaks the tie and keeps the order total and
  // repeatable.
  co_return co_await tx.for_each_row("SELECT * FROM kr_events ORDER BY at,id", std::move(decode));
}

}  // namespace korvel::db
