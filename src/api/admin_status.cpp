// GET /admin/api/status: counts, the live settings without secrets or paths, the backup state and
// the acting administrator.
#include <nlohmann/json.hpp>

#include "api/admin_status.hpp"
#include "api/json_reply.hpp"
#include "api/admin_routes.hpp"
#include "api/views.hpp"
#include "backup/service.hpp"
#include "db/db.hpp"

namespace korvel::api {
namespace {

// The version text reported in the status reply.
constexpr std::string_view version = "0.1.0";

}  // namespace

nlohmann::json status_config_view(const config::Config& config) {
  nlohmann::json view = config::serialize_config(config);
  // The database URL and both TLS paths are removed by key before the view reaches the client.
  view.erase("database_url");
  view.erase("tls_cert");
  view.erase("tls_key");
  // True only when both paths are set: a certificate path with an empty key path gives false.
  view["tls_configured"] = !config.tls_cert.empty() && !config.tls_key.empty();
  return view;
}

Reply handle_admin_status(const RouteCall& call) {
  const StateHandle& state = call.state;
  // Three statements, no transaction: under concurrent writes they may see different moments.
  const std::int64_t users = co_await db::count_users(state->pool);
  const std::int64_t bundles = co_await db::count_bundles(state->pool);
  const std::int64_t bytes = co_await db::total_bundle_bytes(state->pool);

  // The read guard stays in scope to the end, so it is held across the backup status await.
  auto live = co_await state->config.read();
  // Measured on the steady clock from state->started; a negative count is reported as 0.
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state->started);
  nlohmann::json reply = {
      {"bundles", bundles},
      {"bytes", bytes},
      {"config", status_config_view(*live)},
      {"uptime_seconds", static_cast<std::uint64_t>(uptime.count() < 0 ? 0 : uptime.count())},
      {"users", users},
      {"version", version},
  };
  const backup::BackupStatus backups = co_await state->backups.status();
  reply["backup"] = backup::status_json(backups);
  reply["user"] = user_view(call.authed.user);
  co_return json_response(200, reply);
}

}  // namespace korvel::api
