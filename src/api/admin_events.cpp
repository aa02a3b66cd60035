// GET /admin/api/events: the audit trail, newest first, 100 a page, with the names of the user
// and of the device where they are still known.
#include <nlohmann/json.hpp>

#include "api/admin.hpp"
#include "api/json_reply.hpp"
#include "api/admin_routes.hpp"
#include "db/sql.hpp"

namespace korvel::api {
namespace {

nlohmann::json event_view_from_row(const db::Row& row) {
  return {
      {"action", row.text("action")},
      {"at", row.int64("at")},
      {"bytes", row.int64("bytes")},
      {"detail", row.text("detail")},
      {"device_id", row.text("device_id")},
      {"device_name", row.text("device_name")},
      {"generation", row.int64("generation")},
      {"id", row.text("id")},
      {"namespace", row.text("namespace")},
      {"source_ip", row.text("source_ip")},
      {"status", row.int64("status")},
      {"user_id", row.text("user_id")},
      {"user_name", row.text("user_name")},
  };
}

}  // namespace

Reply handle_admin_events(const RouteCall& call) {
  const QueryParams query = query_params(call.request);
  const std::int64_t offset = list_offset(query);
  const std::string user_id = query_lookup(query, "user_id").value_or("");
  const auto rows = co_await call.state->pool.fetch_all(
      "SELECT e.id,e.at,e.user_id,COALESCE(u.name,'') AS user_name,e.device_id,"
      "COALESCE(s.device_name,'') AS device_name,e.action,e.namespace,e.status,e.generation,e.bytes,e.detail,"
      "e.source_ip FROM kr_events e LEFT JOIN kr_users u ON u.id=e.user_id LEFT JOIN kr_sessions s "
      "ON s.user_id=e.user_id AND s.device_id=e.device_id WHERE ($1='' OR e.user_id=$1) "
      "ORDER BY e.at DESC,e.id DESC LIMIT 100 OFFSET $2",
      user_id, offset);
  nlohmann::json events = nlohmann::json::array();
  for (const auto& row : rows) events.push_back(event_view_from_row(row));
  co_return json_response(200, {{"events", std::move(events)}, {"offset", offset}});
}

}  // namespace korvel::api
