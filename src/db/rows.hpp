#pragma once
// The records that carry database rows through the program, their decoders and the writes
// that every subsystem shares.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "db/sql.hpp"

namespace korvel::db {

struct User {
  std::string id;
  std::string name;
  std::string name_key;
  std::string email;
  std::string pass;
  std::string role;
  std::string status;
  std::int64_t created = 0;
  std::int64_t revision = 0;
  std::int64_t key_generation = 0;
  std::string envelope;

  bool operator==(const User&) const = default;
};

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

struct Bundle {
  std::string user_id;
  std::string namespace_;  // column "namespace"
  std::int64_t generation = 0;
  std::string body;
  std::int64_t byte_size = 0;
  std::string device_id;
  std::int64_t updated = 0;

  bool operator==(const Bundle&) const = default;
};

struct Event {
  std::string id;
  std::int64_t at = 0;
  std::string user_id;
  std::string device_id;
  std::string action;
  std::string namespace_;  // column "namespace"
  std::int64_t status = 0;
  std::int64_t generation = 0;
  std::int64_t bytes = 0;
  std::string detail;
  std::string source_ip;

  bool operator==(const Event&) const = default;
};

// Decoders read columns by name; a missing or NULL column, or one of another kind, is a
// Failure naming it. Nothing is defaulted.
User user_from_row(const Row& row);
Session session_from_row(const Row& row);
Bundle bundle_from_row(const Row& row);
Event event_from_row(const Row& row);

// On a held connection or an open transaction; they neither commit nor roll back. A refused
// row throws the database's Failure unchanged, with unique_violation() set for a duplicate.
boost::asio::awaitable<void> insert_user(SqlRunner& db, const User& user);
boost::asio::awaitable<void> insert_event(SqlRunner& db, const Event& event);
// Raises the user's revision by one and returns the row as it now stands; holds the user's
// write lock until the transaction ends. An unknown id is a Failure.
boost::asio::awaitable<User> bump_user_revision(SqlRunner& db, const std::string& user_id);

}  // namespace korvel::db
