#include "api/app_state.hpp"

namespace korvel::api {

AppState::AppState(db::DbPool p, config::Config c, std::filesystem::path dir, support::Limits l)
    : limits(l),
      data_dir(std::move(dir)),
      started(std::chrono::steady_clock::now()),
      pool(std::move(p)),
      config(std::move(c)),
      backups(pool, config, data_dir) {}

AttemptBucket& AttemptTable::touch(const std::string& key, const AttemptBucket& fresh) {
  auto [it, added] = entries_.try_emplace(key, Entry{fresh, {}});
  if (added) {
    it->second.seen = order_.insert(order_.end(), key);
  } else {
    order_.splice(order_.end(), order_, it->second.seen);
  }
  return it->second.bucket;
}

void AttemptTable::drop_oldest() {
  entries_.erase(order_.front());
  order_.pop_front();
}

StateHandle build_state(db::DbPool pool, config::Config config, std::filesystem::path data_dir,
                        support::Limits limits) {
  return std::make_shared<AppState>(std::move(pool), std::move(config), std::move(data_dir), limits);
}

maintenance::MaintenanceScope maintenance_scope(const StateHandle& state) {
  return maintenance::MaintenanceScope{
      .owner = state,
      .data_dir = state->data_dir,
      .pool = state->pool,
      .config = &state->config,
      .backups = &state->backups,
  };
}

}  // namespace korvel::api
