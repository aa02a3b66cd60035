#include "maintenance/backup_schedule.hpp"

namespace korvel::maintenance {

bool backup_due(const config::Config& config, std::int64_t now, std::optional<std::int64_t> newest,
                std::int64_t last_attempt, std::int64_t spacing) {
  // Validated settings keep backup_hours within 168, so nothing here overflows.
  const std::int64_t hours = static_cast<std::int64_t>(config.backup_hours);
  return config.backup_enabled && (!newest || now - *newest >= hours * 3600) && now - last_attempt >= spacing;
}

}  // namespace korvel::maintenance
