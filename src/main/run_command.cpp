#include "main/run_command.hpp"

#include <openssl/ssl.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/app_state.hpp"
#include "api/pipeline.hpp"
#include "backup/jobs.hpp"
#include "backup/maintenance.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "main/first_run.hpp"
#include "main/listeners.hpp"
#include "setup/initialize.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/socket_addr.hpp"

namespace korvel::main {
namespace {

void log_service_started(const support::SocketAddr& address, const std::string& database) {
  support::log_info(support::log_target::program, "service started",
                    {{"listen", address.to_string()}, {"database", database}});
}

boost::asio::awaitable<void> serve_service(config::Config config, std::filesystem::path data_dir,
                                           net::StopWait stop) {
  // The process-wide TLS provider, before the first database connection (libpq may use TLS).
  OPENSSL_init_ssl(0, nullptr);

  db::DbPool pool;
  try {
    pool = co_await db::open_existing_database(data_dir, config);
  } catch (const support::Failure& f) {
    throw f.context("打开服务数据库失败");
  }
  api::StateHandle state = api::build_state(pool, config, data_dir);
  backup::install_backup_hooks(*state);
  const auto executor = co_await boost::asio::this_coro::executor;
  backup::MaintenanceTask maintenance = backup::spawn_maintenance_loop(executor, state);
  net::Handler router = api::build_router(state);

  const support::SocketAddr address = config::validate_config(config);
  log_service_started(address, config.database);
  if (!config.tls_cert.empty()) {
    co_await serve_https(address, std::move(router), config.tls_cert, config.tls_key, stop);
  } else {
    co_await serve_http(address, std::move(router), stop);
  }

  // The loop may have started a job just before the abort; the job holds backup_lock only once
  // it runs, so after taking the lock the state tells whether one is still to come.
  maintenance.abort();
  co_await maintenance.ended();
  while (true) {
    auto backup_guard = co_await state->backup_lock.lock();
    const nlohmann::json backup_state = co_await state->backup_state.copy();
    if (!backup::backup_running(backup_state)) {
      co_await pool.close();
      backup_guard.unlock();
      break;
    }
    backup_guard.unlock();
    boost::asio::steady_timer pause(executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

boost::asio::awaitable<void> run_command(std::filesystem::path data_dir) {
  co_await setup::recover_pending(data_dir);
  net::StopWait stop = shutdown_signal();
  config::Config config;
  // A config.json whose status cannot be read counts as absent.
  if (support::status_readable(config::config_file_path(data_dir))) {
    config = config::load_config(data_dir);
  } else {
    auto created = co_await run_first_run(data_dir, stop);
    if (!created) co_return;
    config = std::move(*created);
  }
  co_await serve_service(std::move(config), std::move(data_dir), std::move(stop));
}

}  // namespace korvel::main
