#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>

namespace korvel::backup {

// Writes one backup of the instance in `data_dir`.
boost::asio::awaitable<void> backup_command(std::filesystem::path data_dir);

}  // namespace korvel::backup
