/*
 * Tests the file helpers against a fresh temporary directory: making a private directory with its
 * parents, reading and removing files, and the status predicates. Failures are compared by their
 * OS error text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/random.hpp"

namespace fs = std::filesystem;
using namespace korvel::support;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("korvel-files-" + random_token());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs f and returns the message of the Failure it throws, or an empty string when it throws
  // none.
  std::string failure_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Failure& failure) {
      return failure.message();
    }
    return "";
  }

  fs::path root_;
};

// The 07777 mask keeps the setuid, setgid and sticky bits, so any of them would fail the 0700
// checks.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST_F(Files, PrivateDirectoryWithItsParents) {
  const fs::path dir = root_ / "a" / "b";
  make_private_dir(dir);
  EXPECT_TRUE(names_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  ::chmod(dir.c_str(), 0755);
  make_private_dir(dir);
  EXPECT_EQ(mode_of(dir), 0700u) << "an existing directory is made private again";

  { std::ofstream(root_ / "file") << "x"; }
  // A file in the way is reported as existing, while a path that runs through it as a parent is
  // reported as not a directory.
  EXPECT_EQ(failure_of([&] { make_private_dir(root_ / "file"); }), "File exists (os error 17)");
  EXPECT_EQ(failure_of([&] { make_private_dir(root_ / "file" / "sub"); }), "Not a directory (os error 20)");
}

TEST_F(Files, ReadRemoveAndStatus) {
  const fs::path file = root_ / "f";
  // 40000 zero bytes followed by text show the read is binary and reaches the end rather than
  // stopping at a zero byte.
  const std::string bytes(40'000, '\0');
  { std::ofstream(file, std::ios::binary) << bytes << "end"; }
  EXPECT_EQ(read_file(file), bytes + "end");
  EXPECT_EQ(failure_of([&] { read_file(root_); }), "Is a directory (os error 21)");
  EXPECT_EQ(failure_of([&] { read_file(root_ / "none"); }), "No such file or directory (os error 2)");

  EXPECT_TRUE(status_readable(file));
  EXPECT_TRUE(is_regular(file));
  EXPECT_FALSE(names_directory(file));
  EXPECT_TRUE(names_directory(root_));
  EXPECT_FALSE(is_regular(root_));
  fs::create_symlink(root_ / "none", root_ / "dangling");
  // A link to a missing target counts as not readable.
  EXPECT_FALSE(status_readable(root_ / "dangling")) << "links are followed";

  remove_file(file);
  EXPECT_FALSE(status_readable(file));
  // Removing a missing file fails unless the second argument is true, and then nothing is thrown.
  EXPECT_EQ(failure_of([&] { remove_file(file); }), "No such file or directory (os error 2)");
  EXPECT_EQ(failure_of([&] { remove_file(file, true); }), "");
}
