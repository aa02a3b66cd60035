#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>

namespace korvel::main {

// Verifies the configuration, database and files of the instance in `data_dir`.
boost::asio::awaitable<void> check_command(std::filesystem::path data_dir);

}  // namespace korvel::main
