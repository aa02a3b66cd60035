/*
 * Checks that StagedFiles writes each staged file to a temporary beside its target, shows nothing
 * at the target until commit, and removes its temporaries when dropped uncommitted. Each test
 * works in its own TempDir, and objects are destroyed in reverse declaration order, so the
 * StagedFiles object is destroyed before the directory it wrote into.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/failure.hpp"
#include "support/random.hpp"
#include "support/staged_files.hpp"

namespace fs = std::filesystem;
using korvel::support::StagedFiles;

namespace {

struct TempDir {
  // A fresh UUID in the name keeps concurrent or repeated runs from sharing a directory.
  fs::path path = fs::temp_directory_path() / ("staged-" + korvel::support::new_uuid_v4());
  TempDir() { fs::create_directories(path); }
  // Runs even when an ASSERT ends the test early, so nothing is left in the temp directory.
  ~TempDir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts direct entries only; used to show that no stray temporaries remain.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(StagedFiles, NothingVisibleBeforeCommitAndNothingLeftAfterDrop) {
  TempDir dir;
  std::ofstream(dir.path / "a.pem") << "old a";
  {
    StagedFiles staged;
    staged.stage(dir.path / "a.pem", "new a");
    staged.stage(dir.path / "b.pem", "new b");
    EXPECT_EQ(read(dir.path / "a.pem"), "old a");
    EXPECT_FALSE(fs::exists(dir.path / "b.pem"));
    // Three entries: the untouched a.pem plus one ".tmp" temporary for each staged target.
    EXPECT_EQ(entries(dir.path), 3u);
    for (const auto& e : fs::directory_iterator(dir.path)) {
      if (e.path().filename() == "a.pem") continue;
      EXPECT_TRUE(e.path().filename().string().ends_with(".tmp")) << e.path();
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      // Temporaries are created owner-only (0600), since the staged contents are written before
      // commit.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  // The inner scope ended without commit, so both temporaries are gone and a.pem keeps its old
  // content.
  EXPECT_EQ(entries(dir.path), 1u) << "a dropped stage removes its temporary files";
  EXPECT_EQ(read(dir.path / "a.pem"), "old a");

  StagedFiles staged;
  staged.stage(dir.path / "a.pem", "new a");
  staged.stage(dir.path / "b.pem", "new b");
  staged.commit();
  EXPECT_EQ(read(dir.path / "a.pem"), "new a");
  EXPECT_EQ(read(dir.path / "b.pem"), "new b");
  // Two entries after commit shows that each temporary was renamed onto its target, not copied.
  EXPECT_EQ(entries(dir.path), 2u);
}

TEST(StagedFiles, FailedStageLeavesNothing) {
  TempDir dir;
  StagedFiles staged;
  staged.stage(dir.path / "a.pem", "a");
  // Staging into a directory that does not exist throws Failure.
  EXPECT_THROW(staged.stage(dir.path / "missing" / "b.pem", "b"), korvel::support::Failure);
  // The one remaining entry is a.pem's temporary: the failed stage leaves nothing of its own and
  // does not discard earlier stages.
  EXPECT_EQ(entries(dir.path), 1u) << "the earlier staged file is still pending";
}
