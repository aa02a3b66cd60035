#pragma once
// The shared state of a running service, reached through one reference-counted handle.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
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

struct AppState;

// The backup services that the admin routes call. The backup module sits above this one, so the
// service installs them when it starts, before the first request.
struct BackupHooks {
  // Starts a backup job unless one is running; false when one is.
  std::function<boost::asio::awaitable<bool>(std::shared_ptr<AppState>)> start;
  // The backup files of the data directory, newest first; throws a Failure.
  std::function<nlohmann::json(const std::filesystem::path& data_dir)> list;
};

struct AppState {
  AppState(db::DbPool pool, config::Config config, std::filesystem::path data_dir);

  const std::filesystem::path data_dir;
  const std::chrono::steady_clock::time_point started;
  db::DbPool pool;
  support::RwProtected<config::Config> config;
  support::AsyncMutex backup_lock;
  support::RwProtected<nlohmann::json> backup_state;
  BackupHooks backup_hooks;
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
