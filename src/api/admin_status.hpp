#pragma once
// The instance status as the admin overview shows it.
#include <nlohmann/json_fwd.hpp>

#include "config/config.hpp"

namespace korvel::api {

// The settings as the status view shows them: no database URL or TLS paths, tls_configured.
nlohmann::json status_config_view(const config::Config& config);

}  // namespace korvel::api
