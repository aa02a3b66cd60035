/*
 * Exercises the atomic-write helpers inside a fresh private directory for each test. The fixture
 * creates it with mkdtemp, removes it afterwards, and lists its sorted file names so a test can
 * see whether any temporary file was left behind. The tests check how atomic_temporary_path builds
 * the temporary name, that write_atomic creates and replaces a file with mode 0600, and that a
 * failed write leaves both the target and the directory as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "support/atomic_file.hpp"
#include "support/failure.hpp"

namespace fs = std::filesystem;
using korvel::support::atomic_temporary_path;
using korvel::support::Failure;
using korvel::support::write_atomic;

namespace {

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-atomic-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and returns null on failure; the assertion then stops
    // the test before dir_ is used.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    // Sorting makes the comparison with an expected vector independent of directory iteration
    // order.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

}  // namespace

TEST(AtomicTemporaryPath, ReplacesTheExtension) {
  const std::string uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // Only the last extension is replaced by the uuid and .tmp; a name without one, or with only a
  // leading dot, gets them appended, so archive.tar.gz becomes archive.tar.<uuid>.tmp and .hidden
  // becomes .hidden.<uuid>.tmp.
  const std::pair<std::string, std::string> cases[] = {
      {"/d/config.json", "/d/config." + uuid + ".tmp"},
      {"/d/initialization.pending", "/d/initialization." + uuid + ".tmp"},
      {"/d/setup-token.txt", "/d/setup-token." + uuid + ".tmp"},
      {"/d/tls/private-key.pem", "/d/tls/private-key." + uuid + ".tmp"},
      {"/d/archive.tar.gz", "/d/archive.tar." + uuid + ".tmp"},
      {"/d/plain", "/d/plain." + uuid + ".tmp"},
      {"/d/.hidden", "/d/.hidden." + uuid + ".tmp"},
      {"relative.json", "relative." + uuid + ".tmp"},
  };
  for (const auto& [target, temporary] : cases) {
    EXPECT_EQ(atomic_temporary_path(target, uuid).string(), temporary) << target;
  }
}

TEST_F(AtomicFile, CreatesAndReplacesWithMode0600AndLeavesNoTemporary) {
  const fs::path target = dir_ / "setup-token.txt";
  // The three writes create, lengthen and then empty the file; after each one, the only entry must
  // be the target.
  for (const std::string& bytes : {std::string("first\n"), std::string("second, longer content"), std::string()}) {
    write_atomic(target, bytes);
    EXPECT_EQ(content(target), bytes);
    EXPECT_EQ(names(), std::vector<std::string>{"setup-token.txt"});
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Masking with 0777 keeps just the permission bits of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFile, FailuresLeaveTargetAndDirectoryAsTheyWere) {
  // The directory does not exist: the temporary file cannot be created.
  try {
    write_atomic(dir_ / "missing" / "config.json", "x");
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "No such file or directory (os error 2)");
  }
  EXPECT_TRUE(names().empty());

  // The rename fails (a directory stands at the target): the temporary file is removed again.
  fs::create_directory(dir_ / "config.json");
  fs::create_directory(dir_ / "config.json" / "inside");
  try {
    write_atomic(dir_ / "config.json", "x");
    ADD_FAILURE() << "renamed over a non-empty directory";
  } catch (const Failure& f) {
    EXPECT_NE(f.message().find("(os error "), std::string::npos) << f.message();
  }
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(fs::is_directory(dir_ / "config.json" / "inside"));
}
