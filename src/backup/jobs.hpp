#pragma once
// Backup jobs of the running service: one at a time, published in AppState::backup_state.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>

#include "api/app_state.hpp"
#include "config/config.hpp"

namespace korvel::backup {

// What a job runs to write its file: write_backup in the service.
using BackupWriter =
    std::function<boost::asio::awaitable<std::filesystem::path>(std::filesystem::path data_dir, config::Config)>;

// Marks the state running and spawns one job, unless a backup is running already (then false).
boost::asio::awaitable<bool> start_backup(api::StateHandle state);
// The same with `writer` in place of write_backup.
boost::asio::awaitable<bool> start_backup_with(api::StateHandle state, BackupWriter writer);

// Whether a BackupState object says running: exactly the JSON value true.
bool backup_running(const nlohmann::json& backup_state);

// Puts start_backup and list_backups where the admin routes reach them.
void install_backup_hooks(api::AppState& state);

}  // namespace korvel::backup
