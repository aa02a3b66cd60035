/*
 * Reads and writes the kr_bundles table. The operations with two faces are each written once, as a
 * template over the statement target. They are exposed with Access as an awaitable for handlers,
 * and with a Batch inside a write transaction, where the task is driven to its result by get().
 * Rows become Bundle values, or BundleState values when only generation and byte_size are
 * selected.
 */
#include "db/bundles.hpp"

#include "db/face.hpp"

namespace korvel::db {

// Copies the row and hands the copy to the moving overload, so the column mapping lives in one
// place.
Bundle bundle_from_row(const Row& row) { return bundle_from_row(Row(row)); }

Bundle bundle_from_row(Row&& row) {
  // take_text moves each text column out of the row, which is why this overload takes an rvalue;
  // the number columns are read with int64.
  return Bundle{
      .user_id = row.take_text("user_id"),
      .namespace_ = row.take_text("namespace"),
      .generation = row.int64("generation"),
      .body = row.take_text("body"),
      .byte_size = row.int64("byte_size"),
      .device_id = row.take_text("device_id"),
      .updated = row.int64("updated"),
  };
}

boost::asio::awaitable<std::optional<Bundle>> find_bundle(Access db, std::string_view user_id,
                                                          std::string_view namespace_) {
  auto row =
      co_await db.fetch_optional("SELECT * FROM kr_bundles WHERE user_id=$1 AND namespace=$2", user_id, namespace_);
  // No row for this user and namespace gives nullopt rather than a Failure.
  if (!row) co_return std::nullopt;
  co_return bundle_from_row(std::move(*row));
}

namespace {

std::optional<BundleState> bundle_state_of(std::optional<Row> row) {
  if (!row) return std::nullopt;
  return BundleState{.generation = row->int64("generation"), .byte_size = row->int64("byte_size")};
}

template <class Db>
Task<Db, std::optional<BundleState>> find_state(Db db, std::string_view user_id, std::string_view namespace_) {
  // Selects only generation and byte_size, leaving the body unread.
  co_return bundle_state_of(co_await db.fetch_optional(std::string(bundle_state_sql), user_id, namespace_));
}

// The caller's Bundle outlives the call (it awaits it or the call runs at once), so a reference
// in the frame is safe and the body goes into the statement's parameters without a copy.
template <class Db>
Task<Db, void> store(Db db, Bundle&& b) {
  // An upsert on (user_id, namespace): a new pair inserts, and an existing one has every other
  // column replaced. The statement itself does not compare generations.
  co_await db.execute(
      "INSERT INTO kr_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) "
      "VALUES($1,$2,$3,$4,$5,$6,$7) ON CONFLICT(user_id,namespace) DO UPDATE SET "
      "generation=excluded.generation,body=excluded.body,byte_size=excluded.byte_size,"
      "device_id=excluded.device_id,updated=excluded.updated",
      b.user_id, b.namespace_, b.generation, std::move(b.body), b.byte_size, b.device_id, b.updated);
}

template <class Db>
Task<Db, void> delete_one(Db db, std::string_view user_id, std::string_view namespace_) {
  co_await db.execute("DELETE FROM kr_bundles WHERE user_id=$1 AND namespace=$2", user_id, namespace_);
}

template <class Db>
Task<Db, std::int64_t> used(Db db, std::string_view user_id) {
  // SUM over no rows is NULL, which COALESCE turns into 0, and the CAST keeps the result a BIGINT
  // for int64 to read.
  const Value total = co_await db.fetch_scalar(std::string(used_bytes_sql), user_id);
  co_return total.int64("used bytes");
}

}  // namespace

boost::asio::awaitable<std::optional<BundleState>> find_bundle_state(Access db, std::string_view user_id,
                                                                     std::string_view namespace_) {
  return find_state(db, user_id, namespace_);
}

std::optional<BundleState> find_bundle_state(Batch& db, std::string_view user_id, std::string_view namespace_) {
  // On a Batch the task has finished by the time get() is called, so the result comes back without
  // suspending.
  return find_state(db, user_id, namespace_).get();
}

// Not a coroutine itself: it hands back the template's task, whose frame holds the rvalue
// reference to b.
boost::asio::awaitable<void> store_bundle(Access db, Bundle&& b) { return store(db, std::move(b)); }

void store_bundle(Batch& db, Bundle&& b) { store(db, std::move(b)).get(); }

// Binds b.body without moving it, since b is const, and has no ON CONFLICT clause.
boost::asio::awaitable<void> insert_bundle(Access db, const Bundle& b) {
  co_await db.execute(
      "INSERT INTO kr_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) "
      "VALUES($1,$2,$3,$4,$5,$6,$7)",
      b.user_id, b.namespace_, b.generation, b.body, b.byte_size, b.device_id, b.updated);
}

boost::asio::awaitable<void> delete_bundle(Access db, std::string_view user_id, std::string_view namespace_) {
  return delete_one(db, user_id, namespace_);
}

void delete_bundle(Batch& db, std::string_view user_id, std::string_view namespace_) {
  delete_one(db, user_id, namespace_).get();
}

boost::asio::awaitable<std::int64_t> used_bytes(Access db, std::string_view user_id) { return used(db, user_id); }

std::int64_t used_bytes(Batch& db, std::string_view user_id) { return used(db, user_id).get(); }

boost::asio::awaitable<std::uint64_t> delete_user_bundles(Access db, std::string_view user_id) {
  // Returns execute's changed-row count, for example 3 for a user with three namespaces.
  co_return co_await db.execute("DELETE FROM kr_bundles WHERE user_id=$1", user_id);
}

boost::asio::awaitable<std::int64_t> count_bundles(Access db) {
  // COUNT(*) over an empty table is 0, never NULL.
  co_return (co_await db.fetch_scalar("SELECT COUNT(*) FROM kr_bundles")).int64("COUNT(*)");
}

boost::asio::awaitable<std::int64_t> total_bundle_bytes(Access db) {
  co_return (co_await db.fetch_scalar("SELECT CAST(COALESCE(SUM(byte_size),0) AS BIGINT) FROM kr_bundles"))
      .int64("SUM(byte_size)");
}

}  // namespace korvel::db
