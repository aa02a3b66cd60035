// Every test hook reads its variable one way: a positive decimal, anything else leaves the
// production value.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "support/failure.hpp"
#include "support/test_hooks.hpp"

using namespace korvel::support;
using namespace std::chrono_literals;

// Zero, negative, trailing junk, empty, leading space and a fraction all fall back to the default
// 7; only "250" and "1" replace it.
TEST(TestHooks, OnlyAPositiveNumberReplacesTheProductionValue) {
  const struct {
    const char* text;
    long long number;
  } cases[] = {{"250", 250}, {"1", 1}, {"0", 7}, {"-5", 7}, {"12x", 7}, {"", 7}, {" 3", 7}, {"3.5", 7}};
  for (const auto& c : cases) {
    ::setenv("KORVEL_TEST_HOOKS_PROBE", c.text, 1);
    EXPECT_EQ(test_hooks::number("KORVEL_TEST_HOOKS_PROBE", 7LL), c.number) << c.text;
    // duration parses the same way and reads the number as milliseconds.
    EXPECT_EQ(test_hooks::duration("KORVEL_TEST_HOOKS_PROBE", 7ms), std::chrono::milliseconds(c.number)) << c.text;
  }
  ::setenv("KORVEL_TEST_HOOKS_PROBE", "2.5", 1);
  // With a double default, a fraction such as "2.5" is accepted, whereas "3.5" fell back under a
  // long long default.
  EXPECT_EQ(test_hooks::number("KORVEL_TEST_HOOKS_PROBE", 1.0), 2.5);
  ::unsetenv("KORVEL_TEST_HOOKS_PROBE");
  // An unset variable also gives the default.
  EXPECT_EQ(test_hooks::duration("KORVEL_TEST_HOOKS_PROBE", 7ms), 7ms);
}

// KORVEL_TEST_FAIL_AT names the one point that throws.
TEST(TestHooks, ANamedPointFailsOnlyWhereTheSuiteSaysSo) {
  ::setenv("KORVEL_TEST_FAIL_AT", "commit", 1);
  // "before-commit" contains "commit" but does not fire, so the name must match as a whole.
  EXPECT_NO_THROW(test_hooks::point("before-commit"));
  try {
    test_hooks::point("commit");
    ADD_FAILURE() << "no fault at the named point";
  } catch (const Failure& e) {
    // The thrown Failure carries "test fault at " followed by the point name.
    EXPECT_EQ(std::string(e.what()), "test fault at commit");
  }
  ::unsetenv("KORVEL_TEST_FAIL_AT");
  // Once the variable is removed, no point throws.
  EXPECT_NO_THROW(test_hooks::point("commit"));
}
