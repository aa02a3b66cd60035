#pragma once
// The shared state of a running service, reached through one reference-counted handle.
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/account_limits.hpp"
#include "backup/service.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "maintenance/maintenance_scope.hpp"
#include "support/async.hpp"
#include "support/limits.hpp"

namespace korvel::api {

// One entry of the login-attempt table.
struct AttemptBucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last_attempt;
};

// The login-attempt table: a bucket per client key, and the keys in the order they were last
// seen, so that the stale ones lie at the front and a full table gives up the one seen longest
// ago rather than refusing a newcomer.
class AttemptTable {
 public:
  explicit AttemptTable(support::Limits::LoginAttempts limits = {}) : limits_(limits) {}

  // The limiter's figures: the bucket of each address and the table's size.
  const support::Limits::LoginAttempts& limits() const { return limits_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(const std::string& key) const { return entries_.contains(key); }
  // The bucket of `key`, added with `fresh` when absent; either way now the last seen.
  AttemptBucket& touch(const std::string& key, const AttemptBucket& fresh);
  // The key seen longest ago; the table must not be empty.
  const AttemptBucket& oldest() const { return entries_.at(order_.front()).bucket; }
  void drop_oldest();

 private:
  using Order = std::list<std::string>;
  struct Entry {
    AttemptBucket bucket;
    Order::iterator seen;
  };
  support::Limits::LoginAttempts limits_;
  std::unordered_map<std::string, Entry> entries_;
  Order order_;  // least recently seen first
};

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
  support::AsyncSemaphore login_permits{limits.permits.login};
  // Shared in turn between the accounts that wait for one, so that many busy accounts together
  // hold up another user's sync by about one transfer each.
  support::AsyncFairSemaphore sync_permits{limits.permits.sync};
  // Bundle upload bodies in memory, reserved by their announced length before they are read.
  support::AsyncByteBudget body_budget{limits.budgets.body_bytes};
  // Bundle replies, reserved before they are built and held until their bytes are written.
  support::AsyncByteBudget reply_budget{limits.budgets.reply_bytes};
  UploadSlots upload_slots{limits.budgets.bodies_per_account};
  RequestRate sync_rate{limits.budgets.sync_burst, limits.budgets.sync_per_second};
  // One TLS import or generation at a time, from its file writes to their renames.
  support::AsyncMutex tls_lock;
  // Held only for a few map operations, never across a wait.
  std::mutex attempts_mutex;
  AttemptTable attempts{limits.login_attempts};
};

using StateHandle = std::shared_ptr<AppState>;

StateHandle build_state(db::DbPool pool, config::Config config, std::filesystem::path data_dir,
                        support::Limits limits);

// What the maintenance loop of this state looks after, kept alive by `state`.
maintenance::MaintenanceScope maintenance_scope(const StateHandle& state);

}  // namespace korvel::api
