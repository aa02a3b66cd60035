#pragma once
// The JSON faces of stored rows in every reply that shows a user or a device. Secrets stay
// out: no password hash, no token hash, nothing of the sync key.
#include <nlohmann/json_fwd.hpp>

#include "db/rows.hpp"

namespace korvel::api {

nlohmann::json user_view(const db::User& user);
nlohmann::json session_view(const db::Session& session);

}  // namespace korvel::api
