#pragma once
// Retention of the service's rows: audit events past `audit_days` and sessions past their expiry.
// A failed statement is a warning, and the maintenance pass goes on.
#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "db/pool.hpp"

namespace korvel::maintenance {

// Deletes the events recorded before `before`.
boost::asio::awaitable<void> retain_events(db::DbPool& pool, std::int64_t before);
// Deletes the sessions that expired before `now`.
boost::asio::awaitable<void> retain_sessions(db::DbPool& pool, std::int64_t now);

}  // namespace korvel::maintenance
