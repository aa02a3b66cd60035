// The backups directory: which files are listed and in what order, and which ones pruning removes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backup/backup_files.hpp"
#include "backup/gzip_file.hpp"
#include "support/clock.hpp"
#include "support/failure.hpp"

namespace korvel::backup {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory from mkdtemp as data_dir, and TearDown removes it with
// everything in it. Backups go under data_dir/backups, which only make() creates, so tests can
// check how the code behaves when that directory is missing.
class BackupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvel-backup-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    data_dir = pattern;
  }
  void TearDown() override { fs::remove_all(data_dir); }

  // A file of `bytes` bytes whose modification time is `age` seconds ago.
  fs::path make(const std::string& name, std::uint64_t bytes, std::int64_t age) {
    // create_directories does nothing when the directory already exists, so make can be called
    // many times. resize_file then grows the empty file to the wanted size.
    fs::create_directories(data_dir / "backups");
    const fs::path path = data_dir / "backups" / name;
    { std::ofstream(path, std::ios::binary); }
    fs::resize_file(path, bytes);
    // A negative age puts the time in the future, which the clock-set-back test relies on.
    set_mtime(path, support::now_unix() - age);
    return path;
  }
  // Sets access and modification time to the same whole second. AT_SYMLINK_NOFOLLOW changes a link
  // itself, not the file it points to.
  static void set_mtime(const fs::path& path, std::int64_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : list_backups(data_dir)) out.push_back(e.name);
    return out;
  }

  fs::path data_dir;
};

// Builds an 8-4-4-4-12 name with version digit 4 and variant digit 8. first replaces the first
// character, so tests get distinct names that differ in that character. For example,
// backup_name('a') is krsync-a0000000-0000-4000-8000-000000000000.jsonl.gz: 7 + 36 + 9 = 52
// characters.
std::string backup_name(char first, char fill = '0') {
  std::string uuid = std::string(8, fill) + "-" + std::string(4, fill) + "-4" + std::string(3, fill) + "-8" +
                     std::string(3, fill) + "-" + std::string(12, fill);
  uuid[0] = first;
  return "krsync-" + uuid + ".jsonl.gz";
}

// Each rejected name breaks one rule: the partial suffix, an uppercase prefix, a misplaced hyphen,
// a non-hex digit, braces, or one digit too many or too few in the last group. Uppercase hex
// digits are accepted.
TEST(BackupNames, OnlyTheExactFormCounts) {
  const std::string good = backup_name('a');
  ASSERT_EQ(good.size(), 52u);
  EXPECT_TRUE(is_backup_name(good));
  EXPECT_TRUE(is_backup_name("krsync-0B7C2A64-8D3E-4F4E-9A52-2F1F0C7D6B10.jsonl.gz"));
  for (const std::string bad :
       {"krsync-0b7c2a64-8d3e-4f4e-9a52-2f1f0c7d6b10.jsonl.partial",
        "KRSYNC-0b7c2a64-8d3e-4f4e-9a52-2f1f0c7d6b10.jsonl.gz", "krsync-0b7c2a648-d3e-4f4e-9a52-2f1f0c7d6b10.jsonl.gz",
        "krsync-0b7c2a64-8d3e-4f4e-9a52-2f1f0c7d6b1g.jsonl.gz", "krsync-{b7c2a64-8d3e-4f4e-9a52-2f1f0c7d6b1}.jsonl.gz",
        "krsync-0b7c2a64-8d3e-4f4e-9a52-2f1f0c7d6b100.jsonl.gz",
        "krsync-0b7c2a64-8d3e-4f4e-9a52-2f1f0c7d6b1.jsonl.gz"}) {
    EXPECT_FALSE(is_backup_name(bad)) << bad;
  }
}

// Listing a missing backups directory gives an empty list and does not create the directory. A
// directory and a symlink under valid names, a partial file and notes.txt are left out. The two
// files aged 50 s come ahead of the one aged 100 s, and between them 'f' precedes '0', so equal
// times put the larger name first.
TEST_F(BackupFiles, ListsRegularBackupFilesNewestFirst) {
  EXPECT_TRUE(list_backups(data_dir).empty());
  EXPECT_FALSE(fs::exists(data_dir / "backups"));

  make(backup_name('1'), 10, 100);
  make(backup_name('0'), 0, 50);
  make(backup_name('f'), 5, 50);
  make("krsync-0b7c2a64-8d3e-4f4e-9a52-2f1f0c7d6b10.jsonl.partial", 1, 0);
  make("notes.txt", 1, 0);
  fs::create_directory(data_dir / "backups" / backup_name('d'));
  fs::create_symlink(data_dir / "backups" / backup_name('1'), data_dir / "backups" / backup_name('e'));

  const auto entries = list_backups(data_dir);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, backup_name('f'));
  EXPECT_EQ(entries[1].name, backup_name('0'));
  EXPECT_EQ(entries[1].bytes, 0u);
  EXPECT_EQ(entries[2].name, backup_name('1'));
  EXPECT_EQ(entries[2].bytes, 10u);
  EXPECT_EQ(backups_json(entries)[2].dump(), "{\"bytes\":10,\"created\":" + std::to_string(entries[2].created) +
                                                 ",\"name\":\"" + backup_name('1') + "\"}");
}

// Two states throw: a plain file where the backups directory belongs, and a backup whose
// modification time is before the epoch.
TEST_F(BackupFiles, ListingFailsOnUnreadableState) {
  { std::ofstream(data_dir / "backups"); }
  EXPECT_THROW(list_backups(data_dir), support::Failure);
  fs::remove(data_dir / "backups");
  const fs::path old = make(backup_name('a'), 1, 0);
  set_mtime(old, -10);
  EXPECT_THROW(list_backups(data_dir), support::Failure);
}

config::Config retention(std::uint64_t days, std::uint64_t max_mb) {
  config::Config c = config::default_config();
  c.backup_days = days;
  c.backup_max_mb = max_mb;
  return c;
}

// Under a 1024 MiB cap, the 1500 MiB total loses the oldest 600 MiB file, leaving 900 MiB. Under a
// 1 MiB cap the 500 MiB file goes too, but the newest 400 MiB file is kept.
TEST_F(BackupFiles, PrunesByTotalSizeFromTheOldest) {
  const std::uint64_t mib = 1 << 20;
  make(backup_name('1'), 600 * mib, 300);
  make(backup_name('2'), 500 * mib, 200);
  make(backup_name('3'), 400 * mib, 100);
  prune_backups(data_dir, retention(60, 1024));
  EXPECT_EQ(names(), (std::vector<std::string>{backup_name('3'), backup_name('2')}));

  // The newest stays even when it alone is over every limit.
  prune_backups(data_dir, retention(60, 1));
  EXPECT_EQ(names(), (std::vector<std::string>{backup_name('3')}));
}

// With a one-day limit, files aged 172800 s and 86401 s are removed and the one aged 86395 s is
// kept. The ten-day-old partial file does not match the backup name, and pruning leaves it alone.
TEST_F(BackupFiles, PrunesByAgeKeepingTheLimitItself) {
  make(backup_name('1'), 1, 2 * 86400);
  make(backup_name('2'), 1, 86401);
  make(backup_name('3'), 1, 86400 - 5);  // a few seconds of slack for a slow run
  make(backup_name('4'), 1, 0);
  make("krsync-0b7c2a64-8d3e-4f4e-9a52-2f1f0c7d6b10.jsonl.partial", 1, 10 * 86400);
  prune_backups(data_dir, retention(1, 2048));
  EXPECT_EQ(names(), (std::vector<std::string>{backup_name('4'), backup_name('3')}));
  EXPECT_TRUE(fs::exists(data_dir / "backups" / "krsync-0b7c2a64-8d3e-4f4e-9a52-2f1f0c7d6b10.jsonl.partial"));
}

// A zero size cap leaves only the newest file. a and b are set back 50 s to share one time, so c
// alone is newest.
TEST_F(BackupFiles, SameTimeRemovesTheSmallerNameFirst) {
  const fs::path a = make(backup_name('a'), 10, 0);
  const fs::path b = make(backup_name('b'), 10, 0);
  make(backup_name('c'), 10, 0);
  const std::int64_t t = support::now_unix();
  set_mtime(a, t - 50);
  set_mtime(b, t - 50);
  prune_backups(data_dir, retention(60, 0));
  EXPECT_EQ(names(), (std::vector<std::string>{backup_name('c')}));
}

// The third argument names the file just written. That file stays even though its current time
// makes it look older than the two future-dated files. Of those two, 'f', an hour ahead, is newest
// and stays, and the zero cap removes 'e'.
TEST_F(BackupFiles, TheJustWrittenFileSurvivesAClockSetBack) {
  // Files from before the clock went back carry future times; the new one looks oldest.
  const fs::path future = make(backup_name('f'), 10, -3600);
  make(backup_name('e'), 10, -1800);
  const fs::path fresh = make(backup_name('1'), 10, 0);
  prune_backups(data_dir, retention(60, 0), backup_name('1'));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(future));  // the newest listed also stays
  EXPECT_EQ(names().size(), 2u);
}

// Replaces the trailing "gz" with "partial", giving a 57-character name, since 52 - 2 + 7 = 57.
std::string partial_name(char first) {
  std::string name = backup_name(first);
  return name.substr(0, name.size() - 2) + "partial";
}

// Temporary files nobody writes go; a file whose lock a writer holds, and anything that is not a
// regular file under the writer's temporary name, stays.
TEST_F(BackupFiles, RemovesOnlyAbandonedTemporaryFiles) {
  // Without a backups directory the count is zero and the directory is not created.
  EXPECT_EQ(remove_abandoned_partials(data_dir), 0u) << "no backups directory";
  EXPECT_FALSE(fs::exists(data_dir / "backups"));

  const fs::path dir = data_dir / "backups";
  const fs::path abandoned = make(partial_name('1'), 10, 0);
  const fs::path finished = make(backup_name('2'), 10, 0);
  const fs::path foreign = make("notes.jsonl.partial", 1, 0);
  const fs::path odd_case = make("KRSYNC-" + partial_name('3').substr(7), 1, 0);
  fs::create_directory(dir / partial_name('4'));
  const fs::path target = make("target", 1, 0);
  fs::create_symlink(target, dir / partial_name('5'));
  // Held by a writer, through a descriptor of its own.
  GzipFileWriter writer(dir / partial_name('6'));
  writer.write("line\n");

  EXPECT_EQ(partial_name('1').size(), 57u);
  EXPECT_TRUE(is_partial_name(partial_name('1')));
  EXPECT_FALSE(is_partial_name(fs::path(odd_case).filename().string()));
  EXPECT_EQ(remove_abandoned_partials(data_dir), 1u);
  EXPECT_FALSE(fs::exists(abandoned));
  for (const fs::path& kept : {finished, foreign, odd_case, dir / partial_name('4'), target, dir / partial_name('6')}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(dir / partial_name('5')));

  // Once its writer has let go, the file counts as abandoned too.
  writer.finish();
  writer.close();
  EXPECT_EQ(remove_abandoned_partials(data_dir), 1u);
  EXPECT_FALSE(fs::exists(dir / partial_name('6')));
}

// A plain file at the backups path makes the directory read fail, and this shows up as a Failure
// rather than a zero count.
TEST_F(BackupFiles, ClearingFailsOnAnUnreadableDirectory) {
  { std::ofstream(data_dir / "backups") << "a file where the directory belongs"; }
  EXPECT_THROW(remove_abandoned_partials(data_dir), support::Failure);
}

}  // namespace
}  // namespace korvel::backup
