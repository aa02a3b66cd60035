#pragma once
// The consistent read that a backup makes: one read-only snapshot, and every row of the three
// exported tables streamed in backup order, one at a time.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>

#include "db/bundles.hpp"
#include "db/events.hpp"
#include "db/pool.hpp"
#include "db/users.hpp"

namespace korvel::db {

// Repeatable read and read only on PostgreSQL; on SQLite the plain transaction's read snapshot,
// taken by its first query and kept until it ends (WAL lets writers go on meanwhile).
boost::asio::awaitable<Transaction> begin_snapshot(DbPool& pool);

// Each row decoded and handed to `each` on the blocking job's thread, never the whole table in
// memory: users by id, bundles by user and namespace, events by time and id. Returns the count.
boost::asio::awaitable<std::uint64_t> snapshot_users(SqlRunner& tx, std::function<void(const User&)> each);
boost::asio::awaitable<std::uint64_t> snapshot_bundles(SqlRunner& tx, std::function<void(const Bundle&)> each);
boost::asio::awaitable<std::uint64_t> snapshot_events(SqlRunner& tx, std::function<void(const Event&)> each);

}  // namespace korvel::db
