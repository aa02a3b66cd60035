#pragma once
// The points where a test build lets the end-to-end suites change what the program does: a
// duration or a figure made short, and named points where the process crashes, stops or fails,
// so that a suite reaches a deadline in milliseconds and sees what an interruption leaves. Each
// hook reads its environment variable one way: a positive decimal number, anything else leaves
// the production value.
//
// This header is the one fence. A build without KORVEL_TEST_HOOKS (every release build) gets
// the stand-ins at its end, which return the production value and do nothing else, so call sites
// carry no #ifdef and the variables' names vanish from the binary with the calls.
#include <chrono>
#include <string_view>

namespace korvel::support::test_hooks {

#ifdef KORVEL_TEST_HOOKS

// The positive number of milliseconds in `variable`, or `otherwise`.
std::chrono::milliseconds duration(const char* variable, std::chrono::milliseconds otherwise);
// The positive number in `variable`, or `otherwise`.
long long number(const char* variable, long long otherwise);
double number(const char* variable, double otherwise);

// A named step: the process kills itself with SIGKILL when KORVEL_TEST_CRASH_AT names it,
// stops itself with SIGSTOP (until the suite sends SIGCONT) when the comma-separated
// KORVEL_TEST_PAUSE_AT lists it, and throws Failure "test fault at <step>" when
// KORVEL_TEST_FAIL_AT names it.
void point(std::string_view step);

#else

inline std::chrono::milliseconds duration(const char*, std::chrono::milliseconds otherwise) { return otherwise; }
inline long long number(const char*, long long otherwise) { return otherwise; }
inline double number(const char*, double otherwise) { return otherwise; }
inline void point(std::string_view) {}

#endif

}  // namespace korvel::support::test_hooks
