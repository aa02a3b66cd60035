#pragma once
// When the maintenance loop asks for a scheduled backup.
#include <cstdint>
#include <optional>

#include "config/config.hpp"

namespace korvel::maintenance {

// Due when scheduled backups are on, the newest file (none: `newest` empty) is at least
// `backup_hours` old and at least `spacing` seconds have passed since the last attempt.
bool backup_due(const config::Config& config, std::int64_t now, std::optional<std::int64_t> newest,
                std::int64_t last_attempt, std::int64_t spacing);

}  // namespace korvel::maintenance
