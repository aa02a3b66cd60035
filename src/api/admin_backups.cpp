// The admin routes of backups, over the hooks the backup module installs in AppState.
#include <nlohmann/json.hpp>

#include "api/admin_routes.hpp"
#include "api/api_error.hpp"
#include "api/json_reply.hpp"

namespace korvel::api {

Reply handle_admin_backups(const RouteCall& call) {
  const StateHandle& state = call.state;
  nlohmann::json reply;
  // Listed before the state is read, neither under the other's lock; a listing failure is the
  // pipeline's 500.
  reply["backups"] = state->backup_hooks.list(state->data_dir);
  reply["state"] = co_await state->backup_state.copy();
  co_return json_response(200, reply);
}

Reply handle_admin_backup_start(const RouteCall& call) {
  // Named before co_await: g++ 12 mishandles temporaries in its operand.
  StateHandle state = call.state;
  auto start = state->backup_hooks.start(state);
  const bool started = co_await std::move(start);
  if (!started) throw ApiError(409, "已有备份正在运行");
  co_return json_response(202, nlohmann::json{{"ok", true}});
}

}  // namespace korvel::api
