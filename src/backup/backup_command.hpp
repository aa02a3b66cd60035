#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "config/config.hpp"

namespace korvel::backup {

// The settings a command line tool works from (`check`, `backup`): load_config, with a file that
// cannot be read named by its path, and a missing one also by the data directory looked in.
config::Config load_command_config(const std::filesystem::path& data_dir);

// Writes one backup of the instance in `data_dir`.
boost::asio::awaitable<void> backup_command(std::filesystem::path data_dir);

}  // namespace korvel::backup
