/*
 * Maps kr_users rows to User records and runs the account statements, mostly as awaitables over
 * Access and, for the session check, synchronously over Batch. Every read goes through
 * user_from_row, which moves the texts out of a row it owns. Optional reads pass through
 * user_if_any, so a missing row becomes nothing. The revision bump is one template shared by the
 * awaitable and the Batch forms, so both run the same two statements in the same order.
 */
#include "db/users.hpp"

#include "db/face.hpp"

namespace korvel::db {

// The caller's row is copied, so that it stays whole while the moving decoder empties the copy.
User user_from_row(const Row& row) { return user_from_row(Row(row)); }

// Every column is read by name and strictly, so a schema that lacks a column fails here instead of
// yielding a default.
User user_from_row(Row&& row) {
  return User{
      .id = row.take_text("id"),
      .name = row.take_text("name"),
      .name_key = row.take_text("name_key"),
      .email = row.take_text("email"),
      .pass = row.take_text("pass"),
      .role = row.take_text("role"),
      .status = row.take_text("status"),
      .created = row.int64("created"),
      .revision = row.int64("revision"),
      .key_generation = row.int64("key_generation"),
      .envelope = row.take_text("envelope"),
  };
}

namespace {

std::optional<User> user_if_any(std::optional<Row> row) {
  if (!row) return std::nullopt;
  return user_from_row(std::move(*row));
}

// The update runs before the select, so the returned row already carries the new revision: a user
// at revision 4 comes back at 5.
template <class Db>
Task<Db, User> bump_revision(Db db, std::string_view user_id) {
  co_await db.execute("UPDATE kr_users SET revision=revision+1 WHERE id=$1", user_id);
  co_return user_from_row(co_await db.fetch_one("SELECT * FROM kr_users WHERE id=$1", user_id));
}

}  // namespace

boost::asio::awaitable<void> insert_user(Access db, const User& u) {
  co_await db.execute(
      "INSERT INTO kr_users(id,name,name_key,email,pass,role,status,created,revision,key_generation,envelope) "
      "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)",
      u.id, u.name, u.name_key, u.email, u.pass, u.role, u.status, u.created, u.revision, u.key_generation, u.envelope);
}

boost::asio::awaitable<User> bump_user_revision(Access db, std::string_view user_id) {
  // The template's awaitable is handed back as it is, so the awaitable and Batch forms run the
  // same statements.
  return bump_revision(db, user_id);
}

User bump_user_revision(Batch& db, std::string_view user_id) { return bump_revision(db, user_id).get(); }

std::optional<User> find_active_user(Batch& db, std::string_view user_id) {
  // A locked user and an absent one both give nothing, so the caller needs no separate status
  // check.
  return user_if_any(db.fetch_optional("SELECT * FROM kr_users WHERE id=$1 AND status='active'", user_id));
}

boost::asio::awaitable<std::optional<User>> find_user_by_login(Access db, std::string_view identifier) {
  co_return user_if_any(
      co_await db.fetch_optional("SELECT * FROM kr_users WHERE name_key=$1 OR (email=$1 AND email<>'')", identifier));
}

boost::asio::awaitable<std::int64_t> count_users(Access db) {
  // The scalar's column is read by its literal name "COUNT(*)".
  co_return (co_await db.fetch_scalar("SELECT COUNT(*) FROM kr_users")).int64("COUNT(*)");
}

boost::asio::awaitable<std::int64_t> count_active_admins(Access db) {
  co_return (co_await db.fetch_scalar("SELECT COUNT(*) FROM kr_users WHERE role='admin' AND status='active'"))
      .int64("COUNT(*)");
}

boost::asio::awaitable<std::vector<User>> list_users_matching(Access db, std::string_view pattern,
                                                              std::int64_t offset) {
  // The same $1 is matched against both columns. Because id breaks ties between equal creation
  // times, consecutive pages neither repeat nor skip a row: offset 50 gives rows 51 to 100.
  auto rows = co_await db.fetch_all(
      "SELECT * FROM kr_users WHERE name_key LIKE $1 ESCAPE '!' OR email LIKE $1 ESCAPE '!' "
      "ORDER BY created DESC,id LIMIT 50 OFFSET $2",
      pattern, offset);
  std::vector<User> users;
  users.reserve(rows.size());
  for (auto& row : rows) users.push_back(user_from_row(std::move(row)));
  co_return users;
}

boost::asio::awaitable<void> set_user_access(Access db, std::string_view user_id, std::string_view status,
                                             std::string_view role, std::string_view pass) {
  // Status, role and pass change in one statement, so no reader sees only some of them changed.
  co_await db.execute("UPDATE kr_users SET status=$1,role=$2,pass=$3 WHERE id=$4", status, role, pass, user_id);
}

boost::asio::awaitable<void> delete_user(Access db, std::string_view user_id) {
  co_await db.execute("DELETE FROM kr_users WHERE id=$1", user_id);
}

boost::asio::awaitable<void> set_user_pass(Access db, std::string_view user_id, std::string_view pass) {
  co_await db.execute("UPDATE kr_users SET pass=$1 WHERE id=$2", pass, user_id);
}

boost::asio::awaitable<void> set_sync_key(Access db, std::string_view user_id, std::string_view envelope,
                                          std::int64_t key_generation) {
  // The envelope and its generation are written together, so they never disagree.
  co_await db.execute("UPDATE kr_users SET envelope=$1,key_generation=$2 WHERE id=$3", envelope, key_generation,
                      user_id);
}

}  // namespace korvel::db
