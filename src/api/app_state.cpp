/*
 * Constructs the shared service state and wraps it in the handle every route holds.
 * `maintenance_scope` lends the maintenance loop parts of that state while keeping the whole of it
 * alive.
 */
#include "api/app_state.hpp"

namespace korvel::api {

// Members are initialised in declaration order. `backups` is declared after `pool`, `config` and
// `data_dir`, so those are already built when it receives them.
AppState::AppState(db::DbPool p, config::Config c, std::filesystem::path dir, support::Limits l)
    : limits(l),
      data_dir(std::move(dir)),
      started(std::chrono::steady_clock::now()),
      pool(std::move(p)),
      config(std::move(c)),
      backups(pool, config, data_dir) {}

StateHandle build_state(db::DbPool pool, config::Config config, std::filesystem::path data_dir,
                        support::Limits limits) {
  return std::make_shared<AppState>(std::move(pool), std::move(config), std::move(data_dir), limits);
}

maintenance::MaintenanceScope maintenance_scope(const StateHandle& state) {
  // `config` and `backups` are passed as pointers into the state that `owner` holds, so they stay
  // valid while the scope exists.
  return maintenance::MaintenanceScope{
      .owner = state,
      .data_dir = state->data_dir,
      .pool = state->pool,
      .config = &state->config,
      .backups = &state->backups,
  };
}

}  // namespace korvel::api
