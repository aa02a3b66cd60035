#include "main/run_command.hpp"

#include <openssl/ssl.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>

#include "api/app_state.hpp"
#include "api/pipeline.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "main/first_run.hpp"
#include "main/listeners.hpp"
#include "maintenance/maintenance_loop.hpp"
#include "setup/initialize.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/limits.hpp"
#include "support/log.hpp"
#include "support/socket_addr.hpp"

namespace korvel::main {
namespace {

void log_service_started(const support::SocketAddr& address, const std::string& database) {
  support::log_info(support::log_target::program, "service started",
                    {{"listen", address.to_string()}, {"database", database}});
}

boost::asio::awaitable<void> serve_service(config::Config config, std::filesystem::path data_dir,
                                           support::Limits limits, net::StopWait stop) {
  // The process-wide TLS provider, before the first database connection (libpq may use TLS).
  OPENSSL_init_ssl(0, nullptr);

  db::DbPool pool;
  try {
    pool = co_await db::open_existing_database(data_dir, config);
  } catch (const support::Failure& f) {
    throw f.context("打开服务数据库失败");
  }
  api::StateHandle state = api::build_state(pool, config, data_dir, limits);
  const auto executor = co_await boost::asio::this_coro::executor;
  maintenance::MaintenanceTask maintenance =
      maintenance::spawn_maintenance_loop(executor, api::maintenance_scope(state));
  net::Handler router = api::build_router(state);

  const support::SocketAddr address = config::validate_config(config);
  log_service_started(address, config.database);
  if (!config.tls_cert.empty()) {
    co_await serve_https(address, std::move(router), config.tls_cert, config.tls_key, config.public_url, limits, stop);
  } else {
    co_await serve_http(address, std::move(router), limits, stop);
  }

  // The loop may have started a job just before the abort that has yet to take its lock; the
  // backups are idle only once that one has ended too, and stay so while the pool closes.
  maintenance.abort();
  co_await maintenance.ended();
  auto idle = co_await state->backups.idle();
  co_await pool.close();
  idle.unlock();
}

}  // namespace

boost::asio::awaitable<void> run_command(std::filesystem::path data_dir) {
  co_await setup::recover_pending(data_dir);
  // Once for the whole run: the setup server and the service are held to the same figures.
  const support::Limits limits = support::process_limits();
  net::StopWait stop = shutdown_signal(co_await boost::asio::this_coro::executor);
  config::Config config;
  // A config.json whose status cannot be read counts as absent.
  if (support::status_readable(config::config_file_path(data_dir))) {
    config = config::load_config(data_dir);
  } else {
    auto created = co_await run_first_run(data_dir, limits, stop);
    if (!created) co_return;
    config = std::move(*created);
  }
  co_await serve_service(std::move(config), std::move(data_dir), limits, std::move(stop));
}

}  // namespace korvel::main
