// The maintenance loop's decisions: when a scheduled backup is due, and whether the open SQLite
// file is still the one at its path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "config/config.hpp"
#include "maintenance/backup_schedule.hpp"
#include "maintenance/database_file.hpp"

namespace korvel::maintenance {
namespace {

namespace fs = std::filesystem;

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

class DatabaseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-maintenance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    file = dir / "sync.sqlite";
    std::ofstream(file) << "the open one";
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  fs::path file;
};

TEST_F(DatabaseFile, RemovedOrReplacedUnderTheWatch) {
  using State = DatabaseFileWatch::State;
  {
    DatabaseFileWatch watch(file);
    EXPECT_EQ(watch.check(), State::same);
    // A second name for it changes nothing; removing the first name leaves a file at no path.
    fs::create_hard_link(file, dir / "elsewhere");
    fs::remove(file);
    EXPECT_EQ(watch.check(), State::removed);
    fs::rename(dir / "elsewhere", file);
    EXPECT_EQ(watch.check(), State::same) << "the same file back under its name";
    // Another file renamed over it.
    std::ofstream(dir / "copy") << "a copy";
    fs::rename(dir / "copy", file);
    EXPECT_EQ(watch.check(), State::replaced);
  }
  {
    DatabaseFileWatch watch(file);
    fs::remove(file);
    EXPECT_EQ(watch.check(), State::removed);
    // A new file at the path, as a reopening connection would create it: never taken for the
    // open one, whose inode the watch keeps from reuse.
    std::ofstream(file) << "new";
    EXPECT_EQ(watch.check(), State::replaced);
  }
  {
    fs::remove(file);
    DatabaseFileWatch watch(file);  // nothing there to watch from the start
    EXPECT_EQ(watch.check(), State::removed);
  }
}

}  // namespace
}  // namespace korvel::maintenance
