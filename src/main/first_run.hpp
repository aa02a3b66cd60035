#pragma once
// The first phase of `run`: finishing an interrupted initialization, and the setup page of an
// instance that has no settings yet.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "config/config.hpp"
#include "net/signals.hpp"

namespace korvel::main {

// Completes or discards a pending initialization left by a crash; nothing when none exists.
boost::asio::awaitable<void> recover_pending(std::filesystem::path data_dir);

// Serves the setup page until the first administrator exists, raced against `stop`. The new
// settings, or nothing when the stop request came first.
boost::asio::awaitable<std::optional<config::Config>> run_first_run(std::filesystem::path data_dir,
                                                                   net::StopWait stop);

}  // namespace korvel::main
