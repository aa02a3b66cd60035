#pragma once
// The stored format of an instance's database: tables, indexes, the source_ip migration, the
// seed rows and the version check, run inside the transaction that opens the database.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "db/pool.hpp"

namespace korvel::db {

// The statements of the schema script in their order.
std::vector<std::string> schema_statements();

// Schema, migration, seed and version check on `tx`; neither commits nor rolls back.
boost::asio::awaitable<void> prepare_schema(Transaction& tx, Kind kind);

}  // namespace korvel::db
