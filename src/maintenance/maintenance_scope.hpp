#pragma once
// The parts of the running service that the maintenance loop looks after, handed to it by the
// layer that holds them.
#include <filesystem>
#include <memory>

#include "backup/service.hpp"
#include "config/config.hpp"
#include "db/pool.hpp"
#include "support/async.hpp"

namespace korvel::maintenance {

// What the loop looks after. `owner` keeps what `config` and `backups` point into alive for as
// long as the loop runs.
struct MaintenanceScope {
  std::shared_ptr<const void> owner;
  std::filesystem::path data_dir;
  db::DbPool pool;
  support::RwProtected<config::Config>* config = nullptr;
  backup::BackupService* backups = nullptr;
};

}  // namespace korvel::maintenance
