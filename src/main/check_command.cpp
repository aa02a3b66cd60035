#include "main/check_command.hpp"

#include <exception>
#include <iostream>

#include "backup/backup_command.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "support/blocking.hpp"

namespace korvel::main {

// Settings first: a data directory that was never configured must stay untouched.
boost::asio::awaitable<void> check_command(std::filesystem::path data_dir) {
  auto load = [&data_dir]() { return backup::load_command_config(data_dir); };
  const config::Config config = co_await support::run_blocking(std::move(load));
  db::DbPool pool = co_await db::open_database(data_dir, config);
  // On failure the pool is let go without an orderly close.
  co_await db::ping(pool);
  std::cout << "配置与 " << config.database << " 数据库正常" << std::endl;
  co_await pool.close();
}

}  // namespace korvel::main
