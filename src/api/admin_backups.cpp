// The admin routes of backups, over the backup service of AppState.
#include <nlohmann/json.hpp>

#include "api/admin_routes.hpp"
#include "api/api_error.hpp"
#include "api/json_reply.hpp"
#include "backup/backup_files.hpp"
#include "backup/service.hpp"

namespace korvel::api {

Reply handle_admin_backups(const RouteCall& call) {
  const StateHandle& state = call.state;
  nlohmann::json reply;
  // Listed before the state is read, neither under the other's lock; a listing failure is the
  // pipeline's 500.
  reply["backups"] = backup::backups_json(state->backups.list());
  const backup::BackupStatus status = co_await state->backups.status();
  reply["state"] = backup::status_json(status);
  co_return json_response(200, reply);
}

Reply handle_admin_backup_start(const RouteCall& call) {
  // Named before co_await (the co_await rule in docs/ARCHITECTURE.md).
  StateHandle state = call.state;
  auto start = state->backups.start(state);
  const bool started = co_await std::move(start);
  if (!started) throw ApiError(409, "已有备份正在运行");
  co_return json_response(202, nlohmann::json{{"ok", true}});
}

}  // namespace korvel::api
