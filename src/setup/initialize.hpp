#pragma once
// Creating an instance: the first administrator in the database and config.json beside it, in
// two phases joined by the pending record so that a crash between them is finished or undone
// at the next start.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "config/config.hpp"

namespace korvel::setup {

// Validates `config`, refuses an existing config.json, opens the database, writes the pending
// record, stores the administrator named by the members "name" (trimmed) and "password" of
// `admin` together with the record's marker, then saves config.json and removes the record.
// Throws the Failure of the step that failed.
boost::asio::awaitable<void> initialize_instance(std::filesystem::path data_dir, config::Config config,
                                                 nlohmann::json admin);

// Completes or discards a pending initialization left by a crash, by the marker the database
// holds; nothing when there is no record.
boost::asio::awaitable<void> recover_pending(std::filesystem::path data_dir);

}  // namespace korvel::setup
