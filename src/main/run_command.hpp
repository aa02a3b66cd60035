#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>

namespace korvel::main {

// Serves the instance in `data_dir` until a stop signal arrives.
boost::asio::awaitable<void> run_command(std::filesystem::path data_dir);

}  // namespace korvel::main
