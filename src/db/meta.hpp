#pragma once
// The instance's own facts kr_meta (key, value): the schema version, the lock row that orders
// the creation of the first administrator, and the marker of the initialization that made it.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/access.hpp"

namespace korvel::db {

// One round trip that proves the database answers.
boost::asio::awaitable<void> ping(Access db);

// Takes the write lock of the admin_lock row until the transaction ends: the creation of the
// first administrator and every change of administrators run one after another, so two
// initializations cannot both find no users and two demotions cannot both count two admins.
boost::asio::awaitable<void> lock_admin_creation(Access db);

// The marker stored by the initialization that created the first administrator.
boost::asio::awaitable<std::optional<std::string>> find_bootstrap_marker(Access db);
boost::asio::awaitable<void> store_bootstrap_marker(Access db, std::string_view marker);

}  // namespace korvel::db
