// GET /admin/api/events: the audit trail, newest first, 100 a page, with the names of the user
// and of the device where they are still known.
#include <nlohmann/json.hpp>

#include "api/admin_query.hpp"
#include "api/json_reply.hpp"
#include "api/admin_routes.hpp"
#include "db/db.hpp"

namespace korvel::api {
namespace {

nlohmann::json serialize_event_view(db::EventView&& view) {
  db::Event& e = view.event;
  return {
      {"action", std::move(e.action)},
      {"at", e.at},
      {"bytes", e.bytes},
      {"detail", std::move(e.detail)},
      {"device_id", std::move(e.device_id)},
      {"device_name", std::move(view.device_name)},
      {"generation", e.generation},
      {"id", std::move(e.id)},
      {"namespace", std::move(e.namespace_)},
      {"source_ip", std::move(e.source_ip)},
      {"status", e.status},
      {"user_id", std::move(e.user_id)},
      {"user_name", std::move(view.user_name)},
  };
}

}  // namespace

Reply handle_admin_events(const RouteCall& call) {
  const QueryParams query = query_params(call.request);
  const std::int64_t offset = list_offset(query);
  const std::string user_id = query_lookup(query, "user_id").value_or("");
  auto views = co_await db::list_event_views(call.state->pool, user_id, offset);
  nlohmann::json events = nlohmann::json::array();
  for (auto& view : views) events.push_back(serialize_event_view(std::move(view)));
  co_return json_response(200, {{"events", std::move(events)}, {"offset", offset}});
}

}  // namespace korvel::api
