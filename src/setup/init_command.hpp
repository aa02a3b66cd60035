#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

namespace korvel::setup {

// The options of `init` as given on the command line; empty text means "not given".
struct Init {
  std::string database;
  std::string database_url_env;
  std::string listen;
  std::string public_url;
  std::string admin;
};

// Creates a new instance in `data_dir`.
boost::asio::awaitable<void> init_command(std::filesystem::path data_dir, Init options);

}  // namespace korvel::setup
