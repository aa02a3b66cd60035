/*
 * Stores and looks up login sessions in kr_sessions: decoding rows into Session, inserting,
 * listing a user's live sessions, touching last_seen and deleting by id, device, user or expiry.
 * Insert and per-device deletion are written once as templates over the runner type; the Access
 * overloads return them as awaitables and the Batch overloads wait on them with .get(). The token
 * lookup first offers both of its reads to pool.read_together and, when that returns false, runs
 * them as one joined statement instead.
 */
#include "db/sessions.hpp"

#include <functional>

#include "db/face.hpp"

namespace korvel::db {

// The const overload copies the row and forwards the copy to the rvalue overload, which may then
// consume it.
Session session_from_row(const Row& row) { return session_from_row(Row(row)); }

// Text columns come out through take_text, so the row passed in is consumed; the designated
// initializers must keep the member order of Session.
Session session_from_row(Row&& row) {
  return Session{
      .id = row.take_text("id"),
      .user_id = row.take_text("user_id"),
      .device_id = row.take_text("device_id"),
      .device_name = row.take_text("device_name"),
      .client_kind = row.take_text("client_kind"),
      .token_hash = row.take_text("token_hash"),
      .created = row.int64("created"),
      .last_seen = row.int64("last_seen"),
      .expires = row.int64("expires"),
  };
}

namespace {

// A session is live only while expires is strictly greater than the given now.
const std::string live_session_sql = "SELECT * FROM kr_sessions WHERE token_hash=$1 AND expires>$2";
// Both lookups as one statement where they cannot share a reader (PostgreSQL): each statement
// there is a round trip and a wake-up of a backend. The user's columns follow the marker.
const std::string live_session_and_user_sql =
    "SELECT s.*, 1 AS user_columns, u.* FROM kr_sessions s JOIN kr_users u ON u.id=s.user_id AND u.status='active' "
    "WHERE s.token_hash=$1 AND s.expires>$2";

// One body for both runner kinds: the Access overload returns it directly, the Batch overload
// waits on it with .get().
template <class Db>
Task<Db, void> insert(Db db, const Session& s) {
  co_await db.execute(
      "INSERT INTO kr_sessions(id,user_id,device_id,device_name,client_kind,token_hash,created,last_seen,expires) "
      "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9)",
      s.id, s.user_id, s.device_id, s.device_name, s.client_kind, s.token_hash, s.created, s.last_seen, s.expires);
}

template <class Db>
Task<Db, void> delete_device(Db db, std::string_view user_id, std::string_view device_id) {
  co_await db.execute("DELETE FROM kr_sessions WHERE user_id=$1 AND device_id=$2", user_id, device_id);
}

}  // namespace

boost::asio::awaitable<void> insert_session(Access db, const Session& s) { return insert(db, s); }

void insert_session(Batch& db, const Session& s) { insert(db, s).get(); }

boost::asio::awaitable<std::optional<std::pair<Session, User>>> find_live_session_and_user(DbPool& pool,
                                                                                           std::string_view token_hash,
                                                                                           std::int64_t now) {
  std::optional<Session> session;
  std::optional<User> user;
  // session and user are reset at the start so that nothing from an earlier call of this function
  // survives into the result.
  std::function<void(Batch&)> both = [&](Batch& tx) {
    session.reset();
    user.reset();
    auto row = tx.fetch_optional(live_session_sql, token_hash, now);
    if (!row) return;
    session = session_from_row(std::move(*row));
    user = find_active_user(tx, session->user_id);
  };
  // On the joined path the user_columns marker splits the row: take_after yields the columns after
  // it as the user row, and the rest is decoded as the session.
  if (!co_await pool.read_together(both)) {
    auto row = co_await pool.fetch_optional(live_session_and_user_sql, token_hash, now);
    if (!row) co_return std::nullopt;
    Row user_row = row->take_after("user_columns");
    session = session_from_row(std::move(*row));
    user = user_from_row(std::move(user_row));
  }
  // On the read_together path a session can be found while find_active_user yields no user; that
  // case also ends as nullopt here.
  if (!session || !user) co_return std::nullopt;
  co_return std::pair{std::move(*session), std::move(*user)};
}

// At most 200 sessions, most recently seen first.
boost::asio::awaitable<std::vector<Session>> list_live_sessions(Access db, std::string_view user_id, std::int64_t now) {
  auto rows = co_await db.fetch_all(
      "SELECT * FROM kr_sessions WHERE user_id=$1 AND expires>$2 ORDER BY last_seen DESC LIMIT 200", user_id, now);
  std::vector<Session> sessions;
  sessions.reserve(rows.size());
  for (Row& row : rows) sessions.push_back(session_from_row(std::move(row)));
  co_return sessions;
}

boost::asio::awaitable<void> touch_session(Access db, std::string_view session_id, std::int64_t last_seen) {
  co_await db.execute("UPDATE kr_sessions SET last_seen=$1 WHERE id=$2", last_seen, session_id);
}

// Returns the count execute reports. A session whose expires equals now is neither deleted here
// nor live for the lookups, since both compare strictly: with now 100, expires 100 fails
// expires>100 and expires<100 alike.
boost::asio::awaitable<std::uint64_t> delete_expired_sessions(Access db, std::int64_t now) {
  co_return co_await db.execute("DELETE FROM kr_sessions WHERE expires<$1", now);
}

boost::asio::awaitable<void> delete_session(Access db, std::string_view session_id) {
  co_await db.execute("DELETE FROM kr_sessions WHERE id=$1", session_id);
}

// Scoped by user_id as well, so a session id that belongs to another user deletes nothing.
boost::asio::awaitable<void> delete_user_session(Access db, std::string_view user_id, std::string_view session_id) {
  co_await db.execute("DELETE FROM kr_sessions WHERE user_id=$1 AND id=$2", user_id, session_id);
}

boost::asio::awaitable<void> delete_device_sessions(Access db, std::string_view user_id, std::string_view device_id) {
  return delete_device(db, user_id, device_id);
}

void delete_device_sessions(Batch& db, std::string_view user_id, std::string_view device_id) {
  delete_device(db, user_id, device_id).get();
}

// Deletes all of the user's sessions except kept_id, for example every other device after a
// password change keeps only the current session.
boost::asio::awaitable<void> delete_other_sessions(Access db, std::string_view user_id, std::string_view kept_id) {
  co_await db.execute("DELETE FROM kr_sessions WHERE user_id=$1 AND id<>$2", user_id, kept_id);
}

boost::asio::awaitable<void> delete_user_sessions(Access db, std::string_view user_id) {
  co_await db.execute("DELETE FROM kr_sessions WHERE user_id=$1", user_id);
}

}  // namespace korvel::db
