// The maintenance loop's decisions: when a scheduled backup is due.
#include <gtest/gtest.h>

#include <optional>

#include "config/config.hpp"
#include "maintenance/backup_schedule.hpp"

namespace korvel::maintenance {
namespace {

TEST(BackupSchedule, DueByTheNewestFileAndTheLastAttempt) {
  const std::int64_t now = 1'700'000'000;
  const std::int64_t hour = 3600;
  config::Config on = config::default_config();  // enabled, every 12 hours
  config::Config off = on;
  off.backup_enabled = false;
  const struct {
    const char* what;
    const config::Config& config;
    std::optional<std::int64_t> newest;
    std::int64_t last_attempt;
    bool due;
  } cases[] = {
      {"no backup yet, first pass", on, std::nullopt, 0, true},
      {"scheduled backups off", off, std::nullopt, 0, false},
      {"newest 11 hours old", on, now - 11 * hour, 0, false},
      {"newest exactly 12 hours old", on, now - 12 * hour, 0, true},
      {"last attempt 3599 s ago", on, std::nullopt, now - 3599, false},
      {"last attempt 3600 s ago", on, std::nullopt, now - 3600, true},
      {"newest in the future (the clock went back)", on, now + hour, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_due(c.config, now, c.newest, c.last_attempt, 3600), c.due) << c.what;
}

}  // namespace
}  // namespace korvel::maintenance
