// Row records: decoding by column name and the shared writes.
#include "db/rows.hpp"

namespace korvel::db {

// Decodes a kr_users row by column name, so the column order of the SELECT does not matter; text
// columns go through row.text and the counters through row.int64.
User user_from_row(const Row& row) {
  User u;
  u.id = row.text("id");
  u.name = row.text("name");
  u.name_key = row.text("name_key");
  u.email = row.text("email");
  u.pass = row.text("pass");
  u.role = row.text("role");
  u.status = row.text("status");
  u.created = row.int64("created");
  u.revision = row.int64("revision");
  u.key_generation = row.int64("key_generation");
  u.envelope = row.text("envelope");
  return u;
}

// Copies each kr_sessions column out of a row the caller keeps; created, last_seen and expires are
// read as 64-bit integers.
Session session_from_row(const Row& row) {
  Session s;
  s.id = row.text("id");
  s.user_id = row.text("user_id");
  s.device_id = row.text("device_id");
  s.device_name = row.text("device_name");
  s.client_kind = row.text("client_kind");
  s.token_hash = row.text("token_hash");
  s.created = row.int64("created");
  s.last_seen = row.int64("last_seen");
  s.expires = row.int64("expires");
  return s;
}

// Decodes a kr_bundles row; the column namespace lands in namespace_, since namespace is a C++
// keyword.
Bundle bundle_from_row(const Row& row) {
  Bundle b;
  b.user_id = row.text("user_id");
  b.namespace_ = row.text("namespace");
  b.generation = row.int64("generation");
  b.body = row.text("body");
  b.byte_size = row.int64("byte_size");
  b.device_id = row.text("device_id");
  b.updated = row.int64("updated");
  return b;
}

// Decodes a kr_events row; status, generation and bytes are integers, and namespace maps to
// namespace_ as for bundles.
Event event_from_row(const Row& row) {
  Event e;
  e.id = row.text("id");
  e.at = row.int64("at");
  e.user_id = row.text("user_id");
  e.device_id = row.text("device_id");
  e.action = row.text("action");
  e.namespace_ = row.text("namespace");
  e.status = row.int64("status");
  e.generation = row.int64("generation");
  e.bytes = row.int64("bytes");
  e.detail = row.text("detail");
  e.source_ip = row.text("source_ip");
  return e;
}

// Every column is given explicitly, so the schema defaults for revision, key_generation and
// envelope never apply here; $1 to $11 follow the column list in order.
boost::asio::awaitable<void> insert_user(SqlRunner& db, const User& u) {
  co_await db.execute(
      "INSERT INTO kr_users(id,name,name_key,email,pass,role,status,created,revision,key_generation,envelope) "
      "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)",
      u.id, u.name, u.name_key, u.email, u.pass, u.role, u.status, u.created, u.revision, u.key_generation,
      u.envelope);
}

// source_ip is passed like any other column even though the schema gives it a default of ''.
boost::asio::awaitable<void> insert_event(SqlRunner& db, const Event& e) {
  co_await db.execute(
      "INSERT INTO kr_events(id,at,user_id,device_id,action,namespace,status,generation,bytes,detail,source_ip) "
      "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)",
      e.id, e.at, e.user_id, e.device_id, e.action, e.namespace_, e.status, e.generation, e.bytes, e.detail,
      e.source_ip);
}

// The increment is done in SQL (revision=revision+1), not from a value read first, and the row is
// read back afterwards so the returned User carries the new revision.
boost::asio::awaitable<User> bump_user_revision(SqlRunner& db, const std::string& user_id) {
  co_await db.execute("UPDATE kr_users SET revision=revision+1 WHERE id=$1", user_id);
  auto row = co_await db.fetch_one("SELECT * FROM kr_users WHERE id=$1", user_id);
  co_return user_from_row(row);
}

}  // namespace korvel::db
