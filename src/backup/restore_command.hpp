#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

namespace korvel::backup {

// The options of `restore`; empty text means "not given".
struct Restore {
  std::filesystem::path file;
  std::string database;
  std::string database_url_env;
};

// Restores a backup file into the instance in `data_dir`.
boost::asio::awaitable<void> restore_command(std::filesystem::path data_dir, Restore options);

}  // namespace korvel::backup
