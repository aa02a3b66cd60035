/*
 * Builds the JSON objects that replies show for a stored user or session row.
 */
#include "api/views.hpp"

#include <nlohmann/json.hpp>

namespace korvel::api {

nlohmann::json user_view(const db::User& user) {
  // email_verified and scheme are fixed values here, not read from the row.
  nlohmann::json view = {
      {"created", user.created}, {"email_verified", false}, {"id", user.id},         {"name", user.name},
      {"role", user.role},       {"scheme", "86"},          {"status", user.status},
  };
  // An empty stored email is shown as null rather than an empty string.
  view["email"] = user.email.empty() ? nlohmann::json(nullptr) : nlohmann::json(user.email);
  return view;
}

nlohmann::json session_view(const db::Session& session) {
  return {
      {"client_kind", session.client_kind}, {"created", session.created}, {"device_id", session.device_id},
      {"device_name", session.device_name}, {"expires", session.expires}, {"id", session.id},
      {"last_seen", session.last_seen},     {"user_id", session.user_id},
  };
}

}  // namespace korvel::api
