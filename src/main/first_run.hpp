#pragma once
// The first phase of `run`: the setup page of an instance that has no settings yet.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "config/config.hpp"
#include "net/signals.hpp"
#include "support/limits.hpp"

namespace korvel::main {

// Serves the setup page, held to `limits`, until the first administrator exists, raced against
// `stop`. The new settings, or nothing when the stop request came first.
boost::asio::awaitable<std::optional<config::Config>> run_first_run(std::filesystem::path data_dir,
                                                                    support::Limits limits, net::StopWait stop);

}  // namespace korvel::main
