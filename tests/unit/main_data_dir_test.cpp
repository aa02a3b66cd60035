/*
 * Checks that lexical_absolute makes a path absolute by text alone: a relative path is joined to
 * the given directory, "." and repeated slashes are dropped, ".." is kept, and an empty path
 * raises support::Failure.
 */
#include <gtest/gtest.h>

#include "main/data_dir.hpp"
#include "support/failure.hpp"

namespace korvel::main {
namespace {

TEST(DataDirTest, MadeAbsoluteByTextAlone) {
  struct Case {
    const char* input;
    const char* cwd;
    const char* expected;
  };
  // For example, "./data/" under "/srv" gives "/srv/data/", keeping the trailing slash; exactly
  // two leading slashes stay, while three become one.
  const Case cases[] = {
      {"data", "/srv", "/srv/data"},
      {"./data/", "/srv", "/srv/data/"},
      {"../data", "/srv", "/srv/../data"},
      {"/var//lib/./k", "/srv", "/var/lib/k"},
      {"//x", "/srv", "//x"},
      {"///x", "/srv", "/x"},
      {"/", "/srv", "/"},
      {".", "/srv", "/srv"},
      {"a/./b//c/", "/", "/a/b/c/"},
      {"data/.", "/srv", "/srv/data"},
      {"link/../x", "/srv", "/srv/link/../x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lexical_absolute(c.input, c.cwd).native(), c.expected) << c.input;
  }
}

TEST(DataDirTest, EmptyPathFails) {
  try {
    lexical_absolute("", "/srv");
    // Reached only when no Failure was thrown.
    FAIL() << "no failure";
  } catch (const support::Failure& failure) {
    EXPECT_EQ(failure.report(), "Error: cannot make an empty path absolute\n");
  }
  EXPECT_THROW(absolute_data_dir(""), support::Failure);
}

}  // namespace
}  // namespace korvel::main
