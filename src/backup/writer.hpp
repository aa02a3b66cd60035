#pragma once
// Writing one complete backup file of an instance.
#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "config/config.hpp"
#include "db/pool.hpp"

namespace korvel::backup {

// Opens a pool of its own from `config`, writes a snapshot of users, bundles and events into
// <data_dir>/backups/krsync-<uuid>.jsonl.gz (through a .jsonl.partial name, flushed to disk
// before the rename), prunes old backups and closes the pool, also after a failure. Returns
// the new file's path.
boost::asio::awaitable<std::filesystem::path> write_backup(std::filesystem::path data_dir, config::Config config);

// The same on a pool the caller owns and closes.
boost::asio::awaitable<std::filesystem::path> write_backup_with(db::DbPool& pool, std::filesystem::path data_dir,
                                                                config::Config config);

}  // namespace korvel::backup
