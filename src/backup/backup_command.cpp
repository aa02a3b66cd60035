#include "backup/backup_command.hpp"

#include <iostream>

#include "backup/utf8_text.hpp"
#include "backup/writer.hpp"
#include "config/config.hpp"
#include "db/db.hpp"

namespace korvel::backup {

boost::asio::awaitable<void> backup_command(std::filesystem::path data_dir) {
  const config::Config config = config::load_config(data_dir);
  db::DbPool pool = co_await db::open_database(data_dir, config);
  // A failure returns at once: the pool's connections go with the process.
  const std::filesystem::path path = co_await write_backup_with(pool, data_dir, config);
  // Shown as text, as every path the program prints: each byte that is not UTF-8 as U+FFFD.
  std::cout << lossy_utf8(path.native()) << '\n' << std::flush;
  co_await pool.close();
}

}  // namespace korvel::backup
