#include "backup/backup_command.hpp"

#include <iostream>

#include "backup/utf8_text.hpp"
#include "backup/writer.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace korvel::backup {

config::Config load_command_config(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = config::config_file_path(data_dir);
  std::string content;
  try {
    content = support::read_file(path);
  } catch (const support::Failure& f) {
    support::Failure named = f.context("failed to read from file `" + lossy_utf8(path.native()) + "`");
    // Most often the command was pointed at the wrong directory, or at the default one.
    if (!support::status_readable(path)) {
      throw std::move(named).context("数据目录 " + lossy_utf8(data_dir.native()) +
                                     " 中找不到 config.json；可用 --data-dir 指定其他数据目录");
    }
    throw named;
  }
  config::Config config = config::deserialize_config(content);
  config::validate_config(config);
  return config;
}

boost::asio::awaitable<void> backup_command(std::filesystem::path data_dir) {
  const config::Config config = load_command_config(data_dir);
  db::DbPool pool = co_await db::open_database(data_dir, config);
  // A failure returns at once: the pool's connections go with the process.
  const std::filesystem::path path = co_await write_backup_with(pool, data_dir, config);
  // Shown as text, as every path the program prints: each byte that is not UTF-8 as U+FFFD.
  std::cout << lossy_utf8(path.native()) << '\n' << std::flush;
  co_await pool.close();
}

}  // namespace korvel::backup
