/*
 * Runs the pass's two deletes, each catching only support::Failure and logging it under the backup
 * target; any other exception escapes into the maintenance loop and ends it.
 */
#include "maintenance/retention.hpp"

#include "db/events.hpp"
#include "db/sessions.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"

namespace korvel::maintenance {

// The loop passes now minus audit_days days: with 30 days and now 1000000000, `before` is
// 997408000.
boost::asio::awaitable<void> retain_events(db::DbPool& pool, std::int64_t before) {
  try {
    co_await db::delete_events_before(pool, before);
  } catch (const support::Failure& f) {
    support::log_warn(support::log_target::backup, "audit retention failed", {{"error", f.message()}});
  }
}

boost::asio::awaitable<void> retain_sessions(db::DbPool& pool, std::int64_t now) {
  try {
    co_await db::delete_expired_sessions(pool, now);
  } catch (const support::Failure& f) {
    support::log_warn(support::log_target::backup, "session retention failed", {{"error", f.message()}});
  }
}

}  // namespace korvel::maintenance
