#pragma once
// The accounts table kr_users: its record, decoder and statements.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/access.hpp"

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

// Reads columns by name; a missing or NULL column, or one of another kind, is a Failure naming
// it. Nothing is defaulted. The rvalue form moves the texts out of the row.
User user_from_row(const Row& row);
User user_from_row(Row&& row);

// A refused row throws the database's Failure unchanged, with unique_violation() set for a
// duplicate name or address.
boost::asio::awaitable<void> insert_user(Access db, const User& user);
// Raises the user's revision by one and returns the row as it now stands; inside a
// transaction it holds the user's write lock until the end. An unknown id is a Failure.
boost::asio::awaitable<User> bump_user_revision(Access db, std::string_view user_id);
User bump_user_revision(Batch& db, std::string_view user_id);
// The user of `user_id` while its status is active; for the session check's read transaction.
std::optional<User> find_active_user(Batch& db, std::string_view user_id);

// The user whose lower-cased name or (non-empty) address is `identifier`.
boost::asio::awaitable<std::optional<User>> find_user_by_login(Access db, std::string_view identifier);
boost::asio::awaitable<std::int64_t> count_users(Access db);
boost::asio::awaitable<std::int64_t> count_active_admins(Access db);
// Accounts whose name_key or e-mail address matches the LIKE `pattern` (escape character "!"),
// newest first and then by id, 50 from `offset`.
boost::asio::awaitable<std::vector<User>> list_users_matching(Access db, std::string_view pattern, std::int64_t offset);

boost::asio::awaitable<void> set_user_pass(Access db, std::string_view user_id, std::string_view pass);
boost::asio::awaitable<void> set_user_access(Access db, std::string_view user_id, std::string_view status,
                                             std::string_view role, std::string_view pass);
// Its sessions and bundles go with it; its audit events stay.
boost::asio::awaitable<void> delete_user(Access db, std::string_view user_id);
boost::asio::awaitable<void> set_sync_key(Access db, std::string_view user_id, std::string_view envelope,
                                          std::int64_t key_generation);

}  // namespace korvel::db
