#pragma once
// The login sessions table kr_sessions: one row per signed-in device, found by the SHA-256 of
// its token (the token itself is never stored).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/access.hpp"
#include "db/users.hpp"

namespace korvel::db {

struct Session {
  std::string id;
  std::string user_id;
  std::string device_id;
  std::string device_name;
  std::string client_kind;
  std::string token_hash;
  std::int64_t created = 0;
  std::int64_t last_seen = 0;
  std::int64_t expires = 0;

  bool operator==(const Session&) const = default;
};

Session session_from_row(const Row& row);
Session session_from_row(Row&& row);

boost::asio::awaitable<void> insert_session(Access db, const Session& session);
void insert_session(Batch& db, const Session& session);
// The session check's reads: the session of `token_hash` that expires after `now` and its user,
// when active; nothing when either is missing. On SQLite both in one read transaction.
boost::asio::awaitable<std::optional<std::pair<Session, User>>> find_live_session_and_user(DbPool& pool,
                                                                                           std::string_view token_hash,
                                                                                           std::int64_t now);
// The user's sessions that expire after `now`, most recently used first, at most 200.
boost::asio::awaitable<std::vector<Session>> list_live_sessions(Access db, std::string_view user_id, std::int64_t now);
boost::asio::awaitable<void> touch_session(Access db, std::string_view session_id, std::int64_t last_seen);

// Session retention: removes the sessions whose expiry lies before `now`; returns how many.
boost::asio::awaitable<std::uint64_t> delete_expired_sessions(Access db, std::int64_t now);
boost::asio::awaitable<void> delete_session(Access db, std::string_view session_id);
// Only when the session is the user's.
boost::asio::awaitable<void> delete_user_session(Access db, std::string_view user_id, std::string_view session_id);
boost::asio::awaitable<void> delete_device_sessions(Access db, std::string_view user_id, std::string_view device_id);
void delete_device_sessions(Batch& db, std::string_view user_id, std::string_view device_id);
boost::asio::awaitable<void> delete_user_sessions(Access db, std::string_view user_id);
// Every session of the user but `kept_id`.
boost::asio::awaitable<void> delete_other_sessions(Access db, std::string_view user_id, std::string_view kept_id);

}  // namespace korvel::db
