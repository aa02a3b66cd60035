/*
 * Exercises the data-directory lock. acquire creates the directory and a lock file holding this
 * process's id, and the holder's destruction removes that file. A second acquire while the lock is
 * held is refused with a message naming the directory and pid. A file whose holder is gone is
 * taken over, and refuse_if_held only probes. Each test works inside a fresh temporary directory
 * that SetUp makes and TearDown removes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/data_dir_lock.hpp"
#include "support/failure.hpp"
#include "support/random.hpp"

namespace fs = std::filesystem;
using namespace korvel::support;

namespace {

class DataDirLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random token keeps repeated or parallel runs from sharing a directory.
    root_ = fs::temp_directory_path() / ("korvel-lock-" + random_token());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Reads the whole file so tests compare its exact bytes, trailing newline included.
  static std::string content(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Returns the messages of the Failure that acquire throws, or an empty vector when it succeeds;
  // a successful lock is a discarded temporary, destroyed at the end of the statement.
  static std::vector<std::string> refusal(const fs::path& dir) {
    try {
      DataDirLock::acquire(dir);
    } catch (const Failure& f) {
      return f.messages();
    }
    return {};
  }

  fs::path root_;
};

TEST_F(DataDirLockTest, MakesAMissingDirectoryAndHoldsItWithThePid) {
  const fs::path dir = root_ / "a" / "data";
  {
    const DataDirLock held = DataDirLock::acquire(dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Only permission bits are compared: the directory is owner-only and the lock file is owner
    // read-write.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(data_dir_lock_path(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(content(data_dir_lock_path(dir)), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(fs::exists(data_dir_lock_path(dir))) << "the holder removes its file";
}

TEST_F(DataDirLockTest, AHeldDirectoryIsRefusedByNameAndPidAndLeftAsItWas) {
  const DataDirLock held = DataDirLock::acquire(root_);
  const std::string pid = std::to_string(::getpid());
  // held is alive in this same process, so the pid in the refusal is the test's own. The refusal
  // is a single message with no OS error beneath it.
  EXPECT_EQ(refusal(root_),
            std::vector<std::string>{"数据目录 " + root_.native() + " 正被进程 " + pid +
                                     " 使用；同一数据目录只能运行一个服务，请先停止该进程，或用 --data-dir "
                                     "选择其他数据目录"});
  // The refused attempt must leave the holder's file unchanged.
  EXPECT_EQ(content(data_dir_lock_path(root_)), pid + "\n");
}

TEST_F(DataDirLockTest, AFileLeftByAKilledHolderIsTakenOver) {
  // Plants a lock file naming another pid, as a killed holder would leave, before any lock is
  // taken.
  std::ofstream(data_dir_lock_path(root_)) << "999999\n";
  {
    const DataDirLock held = DataDirLock::acquire(root_);
    EXPECT_EQ(content(data_dir_lock_path(root_)), std::to_string(::getpid()) + "\n");
  }
  // Acquiring again after the takeover's scope shows the taken-over lock released its file like
  // any other.
  const DataDirLock again = DataDirLock::acquire(root_);
}

TEST_F(DataDirLockTest, TheProbeRefusesOnlyAHeldDirectoryAndCreatesNothing) {
  const fs::path missing = root_ / "missing";
  // On a missing directory the probe neither throws nor creates it.
  DataDirLock::refuse_if_held(missing);
  EXPECT_FALSE(fs::exists(missing));

  std::ofstream(data_dir_lock_path(root_)) << "999999\n";
  DataDirLock::refuse_if_held(root_);  // left by a killed holder
  // Unlike acquire, the probe lets a file with a gone holder pass and leaves its content as it
  // was.
  EXPECT_EQ(content(data_dir_lock_path(root_)), "999999\n");

  const DataDirLock held = DataDirLock::acquire(root_);
  // Only a live holder, here this process, makes the probe throw.
  try {
    DataDirLock::refuse_if_held(root_);
    ADD_FAILURE() << "a held directory passed";
  } catch (const Failure& f) {
    EXPECT_NE(f.message().find("正被进程 " + std::to_string(::getpid()) + " 使用"), std::string::npos) << f.message();
  }
}

TEST_F(DataDirLockTest, ASymbolicLinkInPlaceOfTheFileIsNotFollowed) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(root_ / "data");
  // The lock file's name is taken by a symlink to a path that does not exist.
  fs::create_symlink(elsewhere, data_dir_lock_path(root_ / "data"));
  const std::vector<std::string> messages = refusal(root_ / "data");
  ASSERT_EQ(messages.size(), 2u);
  // The refusal carries a context line and then the OS error text, and the link's target is never
  // created.
  EXPECT_EQ(messages[0], "failed to lock file `" + data_dir_lock_path(root_ / "data").native() + "`");
  EXPECT_EQ(messages[1], "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
