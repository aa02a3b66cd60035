/*
 * Runs small statements on kr_meta. lock_admin_creation sets a row to its own value, which changes
 * nothing but takes the row's write lock, so it orders callers only inside an open transaction.
 * The marker is stored by upsert, so storing twice leaves one row with the newer value.
 */
#include "db/meta.hpp"

namespace korvel::db {

boost::asio::awaitable<void> ping(Access db) { co_await db.execute("SELECT 1"); }

boost::asio::awaitable<void> lock_admin_creation(Access db) {
  co_await db.execute("UPDATE kr_meta SET value=value WHERE key='admin_lock'");
}

boost::asio::awaitable<std::optional<std::string>> find_bootstrap_marker(Access db) {
  auto row = co_await db.fetch_optional("SELECT value FROM kr_meta WHERE key='bootstrap_marker'");
  if (!row) co_return std::nullopt;
  co_return row->at(0).text("bootstrap_marker");
}

boost::asio::awaitable<void> store_bootstrap_marker(Access db, std::string_view marker) {
  co_await db.execute(
      "INSERT INTO kr_meta(key,value) VALUES('bootstrap_marker',$1) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value",
      marker);
}

}  // namespace korvel::db
