#include "setup/initialize.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "db/db.hpp"
#include "domain/accounts.hpp"
#include "security/passwords.hpp"
#include "security/validators.hpp"
#include "setup/instance_files.hpp"
#include "setup/pending.hpp"
#include "support/atomic_file.hpp"
#include "support/blocking.hpp"
#include "support/clock.hpp"
#include "support/failure.hpp"
#include "support/random.hpp"
#include "support/text.hpp"
#include "support/test_hooks.hpp"

namespace korvel::setup {

namespace {

constexpr std::string_view pending_database_unreachable =
    "无法检查上次未完成的初始化（initialization.pending）所用的数据库；请启动 run 完成那次初始化，或删除该文件后再试";
constexpr std::string_view users_exist = "数据库已有账号，不能重复初始化；已有实例请保留配置后启动";

// The pending record on disk, when there is a readable one.
std::optional<Pending> pending_on_disk(const std::filesystem::path& data_dir) {
  try {
    if (!is_regular(pending_path(data_dir))) return std::nullopt;
    return deserialize_pending(read_file(pending_path(data_dir)));
  } catch (const support::Failure&) {
    return std::nullopt;
  }
}

std::optional<std::string> pending_marker(const std::filesystem::path& data_dir) {
  auto pending = pending_on_disk(data_dir);
  if (!pending) return std::nullopt;
  return std::move(pending->marker);
}

// Every SQLite instance of a data directory lives in its one sync.sqlite.
bool same_database(const config::Config& a, const config::Config& b) {
  return a.database == b.database && (a.database == "sqlite" || a.database_url == b.database_url);
}

// The stored marker of the database that a leftover record names. When that database cannot be
// checked the record may still stand for a committed instance, so the refusal stays, but it says
// what is wrong and what the operator can do.
boost::asio::awaitable<std::optional<std::string>> marker_in_their_database(const std::filesystem::path& data_dir,
                                                                            const config::Config& theirs_config) {
  std::optional<std::string> stored;
  try {
    db::DbPool theirs = co_await db::open_database(data_dir, theirs_config);
    std::exception_ptr failure;
    try {
      stored = co_await db::find_bootstrap_marker(theirs);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await theirs.close();
    if (failure) std::rethrow_exception(failure);
  } catch (support::Failure& failure) {
    throw std::move(failure).context(std::string(pending_database_unreachable));
  }
  co_return stored;
}

// A record left by an attempt whose commit went through (it could not tell) belongs to the
// start-up recovery; writing ours over it would leave an administrator without settings. The
// recovery looks its marker up in the database the record names, so we do too.
boost::asio::awaitable<void> refuse_committed_pending(db::DbPool& pool, const std::filesystem::path& data_dir,
                                                      const config::Config& config) {
  auto on_disk = pending_on_disk(data_dir);
  if (!on_disk) co_return;
  std::optional<std::string> stored;
  if (same_database(on_disk->config, config)) {
    stored = co_await db::find_bootstrap_marker(pool);
  } else {
    stored = co_await marker_in_their_database(data_dir, on_disk->config);
  }
  if (stored && *stored == on_disk->marker) throw support::Failure(std::string(users_exist));
}

// Another initialization may have replaced the record since we wrote it; only ours goes.
void remove_own_pending(const std::filesystem::path& data_dir, const std::string& marker) {
  auto on_disk = pending_marker(data_dir);
  if (!on_disk || *on_disk != marker) return;
  try {
    remove_file(pending_path(data_dir), true);
  } catch (const support::Failure&) {
  }
}

boost::asio::awaitable<std::string> hash_admin_password(std::string password) {
  auto hash = [password = std::move(password)] { return security::hash_password_blocking(password); };
  co_return co_await support::run_blocking(std::move(hash));
}

// The transaction that makes the instance real; `commit_started` tells the caller whether a
// failure may have come after the database took the commit.
boost::asio::awaitable<void> store_administrator(db::DbPool& pool, db::User admin, std::string marker,
                                                 bool& commit_started) {
  db::Transaction tx = co_await pool.begin(db::BeginMode::write);
  co_await db::lock_admin_creation(tx);
  const std::int64_t users = co_await db::count_users(tx);
  if (users != 0) throw support::Failure(std::string(users_exist));
  admin.created = support::now_unix();
  co_await db::insert_user(tx, admin);
  co_await db::store_bootstrap_marker(tx, marker);
  support::test_hooks::point("before-commit");
  commit_started = true;
  // "commit" fails as a commit that did not go through, "after-commit" as one that did.
  support::test_hooks::point("commit");
  co_await tx.commit();
  support::test_hooks::point("after-commit");
}

}  // namespace

boost::asio::awaitable<void> recover_pending(std::filesystem::path data_dir) {
  const auto path = pending_path(data_dir);
  if (!is_regular(path)) co_return;
  const Pending pending = deserialize_pending(read_file(path));

  db::DbPool pool = co_await db::open_database(data_dir, pending.config);
  // A failed query leaves the pool to be released without the orderly close.
  const std::optional<std::string> stored = co_await db::find_bootstrap_marker(pool);
  co_await pool.close();

  if (stored && *stored == pending.marker && !status_readable(config_path(data_dir))) {
    config::save_config(pending.config, data_dir);
  }
  remove_file(path);
}

boost::asio::awaitable<void> initialize_instance(std::filesystem::path data_dir, config::Config config,
                                                 nlohmann::json admin) {
  config::validate_config(config);
  if (status_readable(config_path(data_dir))) throw support::Failure("已经配置，不能重复初始化");
  prepare_data_dir(data_dir);
  db::DbPool pool = co_await db::open_database(data_dir, config);
  co_await refuse_committed_pending(pool, data_dir, config);
  support::test_hooks::point("database-opened");

  const std::string marker = support::random_token();
  const Pending pending{config, marker};
  support::write_atomic(pending_path(data_dir), serialize_pending(pending));
  support::test_hooks::point("pending-written");

  std::exception_ptr failure;
  bool commit_started = false;
  try {
    db::User user;
    user.id = support::new_uuid_v4();
    user.name = support::trim_white_space(support::json_text(admin, "name"));
    security::validate_user_name(user.name);
    user.name_key = security::lower_case_key(user.name);
    const std::string password = support::json_text(admin, "password");
    security::validate_password(password);
    user.pass = co_await hash_admin_password(password);
    user.role = domain::text(domain::Role::admin);
    user.status = domain::text(domain::Status::active);
    co_await store_administrator(pool, std::move(user), marker, commit_started);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await pool.close();
  if (failure) {
    // A failed commit may still have committed (a lost PostgreSQL connection): the record then
    // stays for the start-up recovery, which keeps or discards it by the stored marker.
    if (!commit_started) remove_own_pending(data_dir, marker);
    std::rethrow_exception(failure);
  }
  support::test_hooks::point("committed");

  config::save_config(config, data_dir);
  support::test_hooks::point("config-saved");
  // A racing initialization of the same directory may already have taken the record away.
  remove_file(pending_path(data_dir), true);
}

}  // namespace korvel::setup
