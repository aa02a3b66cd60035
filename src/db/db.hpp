#pragma once
// The database of an instance: open_database and everything reached through its DbPool.
#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "config/config.hpp"
#include "db/rows.hpp"
#include "db/pool.hpp"

namespace korvel::db {

// Makes sure the data directory exists with mode 0700, opens the SQLite file sync.sqlite in
// it (made with mode 0600 when missing, and so are its WAL files) or the PostgreSQL server of `config.database_url` (when `config.database` is "postgres"),
// brings the schema up to date and checks its version, all in one transaction. `options`
// replaces the pool's settings; callers other than tests leave it unset.
boost::asio::awaitable<DbPool> open_database(std::filesystem::path data_dir, config::Config config,
                                             std::optional<PoolOptions> options = std::nullopt);

// As open_database, for the service of a configured instance: on SQLite a missing sync.sqlite
// is not made anew but refused (Failure naming the file), and nothing is created.
boost::asio::awaitable<DbPool> open_existing_database(std::filesystem::path data_dir, config::Config config);

// Where an instance keeps its SQLite database: sync.sqlite in its data directory.
std::filesystem::path sqlite_file(const std::filesystem::path& data_dir);

// The pool settings open_database uses for `kind`.
PoolOptions default_pool_options(Kind kind);

}  // namespace korvel::db
