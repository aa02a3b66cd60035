#pragma once
// The shared state of a running service, reached through one reference-counted handle.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "config/config.hpp"
#include "db/db.hpp"
#include "support/async.hpp"

namespace korvel::api {

// One entry of the login-attempt table.
struct AttemptBucket {
  double tokens = 12;
  std::chrono::steady_clock::time_point last_attempt;
};

struct AppState {
  AppState(db::DbPool pool, config::Config config, std::filesystem::path data_dir);

  const std::filesystem::path data_dir;
  const std::chrono::steady_clock::time_point started;
  db::DbPool pool;
  support::RwProtected<config::Config> config;
  support::AsyncMutex backup_lock;
  support::RwProtected<nlohmann::json> backup_state;
  support::AsyncSemaphore login_permits{4};
  support::AsyncSemaphore sync_permits{2};
  // One TLS import or generation at a time, from its file writes to their renames.
  support::AsyncMutex tls_lock;
  // Held only for a few map operations, never across a wait.
  std::mutex attempts_mutex;
  std::unordered_map<std::string, AttemptBucket> attempts;
};

using StateHandle = std::shared_ptr<AppState>;

StateHandle build_state(db::DbPool pool, config::Config config, std::filesystem::path data_dir);

}  // namespace korvel::api
