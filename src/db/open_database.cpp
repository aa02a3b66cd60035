// Opening the database of an instance: data directory, pool, pragmas and schema.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "support/blocking.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace korvel::db {
namespace {

enum class MissingFile { create, refuse };

// SQLite makes a new database file with mode 0644 less the umask, and gives its WAL and index
// files the mode of the database file: made here first with 0600, whatever the umask, all three
// stay private. Anything but a new file is left to SQLite, which reports it as before.
void create_private_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

// A configured instance whose database file has gone would otherwise start on a new, empty one
// and report itself healthy.
void require_file(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) == 0 || errno != ENOENT) return;
  throw support::Failure("数据库文件不存在：" + support::replace_invalid_utf8(file.string()) +
                         "；新实例请先运行 check 创建数据库，数据丢失请用 restore 从备份恢复到新的数据目录");
}

}  // namespace

std::filesystem::path sqlite_file(const std::filesystem::path& data_dir) { return data_dir / "sync.sqlite"; }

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

namespace {

boost::asio::awaitable<DbPool> open_with(std::filesystem::path data_dir, config::Config config,
                                         std::optional<PoolOptions> options, MissingFile missing) {
  const Kind kind = config.database == "postgres" ? Kind::postgres : Kind::sqlite;
  const std::filesystem::path file = sqlite_file(data_dir);
  auto prepare = [dir = data_dir, file, kind, missing]() {
    support::make_private_dir(dir);
    if (kind != Kind::sqlite) return;
    if (missing == MissingFile::refuse) require_file(file);
    create_private_file(file);
  };
  co_await support::run_blocking(std::move(prepare));

  ConnectTarget target{kind, kind == Kind::postgres ? config.database_url : file.string()};
  // Named (the co_await rule in docs/ARCHITECTURE.md).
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

}  // namespace

boost::asio::awaitable<DbPool> open_database(std::filesystem::path data_dir, config::Config config,
                                             std::optional<PoolOptions> options) {
  co_return co_await open_with(std::move(data_dir), std::move(config), std::move(options), MissingFile::create);
}

boost::asio::awaitable<DbPool> open_existing_database(std::filesystem::path data_dir, config::Config config) {
  co_return co_await open_with(std::move(data_dir), std::move(config), std::nullopt, MissingFile::refuse);
}

}  // namespace korvel::db
