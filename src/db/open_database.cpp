// Opening the database of an instance: data directory, pool, pragmas and schema.
#include <sys/stat.h>

#include <exception>
#include <system_error>
#include <thread>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "support/blocking.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace korvel::db {
PoolOptions default_pool_options(Kind kind) {
  PoolOptions o;
  o.max_connections = kind == Kind::sqlite ? 1 : 8;
  if (kind == Kind::sqlite) {
    o.after_connect = {"PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=15000"};
    // One per I/O thread, and as many again for reads that overran the inline limit.
    o.readers = std::max(4u, 2 * std::thread::hardware_concurrency());
  }
  o.warn = [](std::string_view message, std::string_view detail) {
    support::log_warn(support::log_target::sql, message, {{"elapsed", detail}});
  };
  o.error = [](std::string_view message, std::string_view detail) {
    support::log_error(support::log_target::sql, message, {{"error", detail}});
  };
  return o;
}

boost::asio::awaitable<DbPool> open_database(std::filesystem::path data_dir, config::Config config,
                                             std::optional<PoolOptions> options) {
  auto mkdir = [dir = data_dir]() { support::make_private_dir(dir); };
  co_await support::run_blocking(std::move(mkdir));

  Kind kind = config.database == "postgres" ? Kind::postgres : Kind::sqlite;
  ConnectTarget target{kind, kind == Kind::postgres ? config.database_url : (data_dir / "sync.sqlite").string()};
  // Named: g++ 12 destroys a conditional's temporary inside co_await twice.
  PoolOptions settings = options ? std::move(*options) : default_pool_options(kind);
  DbPool pool = co_await DbPool::connect(std::move(target), std::move(settings));

  if (kind == Kind::sqlite) {
    co_await pool.execute("PRAGMA journal_mode=WAL");
    co_await pool.execute("PRAGMA foreign_keys=ON");
    co_await pool.execute("PRAGMA busy_timeout=15000");
  }

  // BEGIN IMMEDIATE on SQLite: a deferred transaction that later upgrades to a write fails at
  // once with "database is locked" while another connection writes, instead of waiting.
  Transaction tx = co_await pool.begin(BeginMode::write);
  std::exception_ptr failure;
  try {
    co_await prepare_schema(tx, kind);
    co_await tx.commit();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Roll back before answering, so the caller never races a rollback still under way.
    try {
      co_await tx.rollback();
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  co_return pool;
}

}  // namespace korvel::db
