#pragma once
// Backup jobs of the running service: one at a time, published in AppState::backup_state.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "api/app_state.hpp"

namespace korvel::backup {

// Marks the state running and spawns one job, unless a backup is running already (then false).
boost::asio::awaitable<bool> start_backup(api::StateHandle state);

// Whether a BackupState object says running: exactly the JSON value true.
bool backup_running(const nlohmann::json& backup_state);

// Puts start_backup and list_backups where the admin routes reach them.
void install_backup_hooks(api::AppState& state);

}  // namespace korvel::backup
