#pragma once
// The shared state of a running service, reached through one reference-counted handle.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "api/account_limits.hpp"
#include "api/budgets.hpp"
#include "api/login_permits.hpp"
#include "backup/service.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "maintenance/maintenance_scope.hpp"
#include "support/async.hpp"
#include "support/limits.hpp"

namespace korvel::api {

struct AppState {
  AppState(db::DbPool pool, config::Config config, std::filesystem::path data_dir, support::Limits limits);

  // What the handlers hold requests to; the permits, budgets and tables below are sized from it.
  const support::Limits limits;
  const std::filesystem::path data_dir;
  const std::chrono::steady_clock::time_point started;
  db::DbPool pool;
  support::RwProtected<config::Config> config;
  // The backup jobs; a job keeps the whole state alive (it is started with its handle).
  backup::BackupService backups;
  // Password hashes at once; clients whose password worked lately wait for one first.
  LoginPermits login_permits{limits.permits.login, limits.permits.login_waiting};
  // Shared in turn between the accounts that wait for one, so that many busy accounts together
  // hold up another user's sync by about one transfer each.
  support::AsyncFairSemaphore sync_permits{limits.permits.sync};
  // Bundle upload bodies in memory, reserved by their announced length before they are read.
  support::AsyncByteBudget body_budget{limits.budgets.body_bytes};
  // Bundle replies, reserved before they are built and held until their bytes are written.
  support::AsyncByteBudget reply_budget{limits.budgets.reply_bytes};
  // The downloads' way into it: one share per account, their number per account bounded.
  ReplyShares reply_shares{reply_budget,
                           {.share_bytes = limits.budgets.reply_share_bytes,
                            .per_account = limits.budgets.replies_per_account,
                            .wait = limits.budgets.reply_wait}};
  UploadSlots upload_slots{limits.budgets.bodies_per_account};
  RequestRate sync_rate{limits.budgets.sync_burst, limits.budgets.sync_per_second};
  // One TLS import or generation at a time, from its file writes to their renames.
  support::AsyncMutex tls_lock;
  LoginAttempts attempts{limits.login_attempts};
};

using StateHandle = std::shared_ptr<AppState>;

StateHandle build_state(db::DbPool pool, config::Config config, std::filesystem::path data_dir, support::Limits limits);

// What the maintenance loop of this state looks after, kept alive by `state`.
maintenance::MaintenanceScope maintenance_scope(const StateHandle& state);

}  // namespace korvel::api
