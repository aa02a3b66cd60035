/*
 * Fixes the exact text of Failure::report for chains of one, two and three messages, multi-line
 * ones included, and the text os_error builds from an error number.
 */
#include <gtest/gtest.h>

#include "support/failure.hpp"

using korvel::support::Failure;

TEST(Failure, ReportShapes) {
  EXPECT_EQ(Failure("A").report(), "Error: A\n");
  EXPECT_EQ(Failure("B").context("A").report(), "Error: A\n\nCaused by:\n    B\n");
  // With two or more causes each is numbered from 0, nearest context first. A lone cause gets no
  // number, and continuation lines align under the text.
  EXPECT_EQ(Failure("C").context("B").context("A").report(), "Error: A\n\nCaused by:\n    0: B\n    1: C\n");
  EXPECT_EQ(Failure("C1\nC2").context("A").report(), "Error: A\n\nCaused by:\n    C1\n    C2\n");
  EXPECT_EQ(Failure("C1\nC2").context("B").context("A").report(),
            "Error: A\n\nCaused by:\n    0: B\n    1: C1\n       C2\n");
}

TEST(Failure, OsErrorText) { EXPECT_EQ(Failure::os_error(2).message(), "No such file or directory (os error 2)"); }
