// The hooks of test builds; a release build has the header's stand-ins and compiles none of this.
#include "support/test_hooks.hpp"

#ifdef KORVEL_TEST_HOOKS

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "support/failure.hpp"

namespace korvel::support::test_hooks {
namespace {

// Returns otherwise when the variable is unset, holds anything beside the number ("250ms"), or is
// zero or negative; "250" gives 250. The !(parsed > 0) form also sends a NaN parsed into a double
// back to otherwise.
template <class T>
T positive_or(const char* variable, T otherwise) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return otherwise;
  const std::string_view digits(text);
  T parsed{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (ec != std::errc() || end != digits.data() + digits.size() || !(parsed > 0)) return otherwise;
  return parsed;
}

// Splits on commas and compares whole items: with "commit,rename", the step "rename" matches but
// "ren" does not.
bool listed(const char* list, std::string_view step) {
  if (list == nullptr) return false;
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == step) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::chrono::milliseconds duration(const char* variable, std::chrono::milliseconds otherwise) {
  // The fallback goes in as a count of milliseconds, so the variable's number is read as
  // milliseconds too.
  return std::chrono::milliseconds(positive_or<long long>(variable, otherwise.count()));
}

long long number(const char* variable, long long otherwise) { return positive_or(variable, otherwise); }
double number(const char* variable, double otherwise) { return positive_or(variable, otherwise); }

// The checks run in this order, so a step named for both pause and fail stops first and throws
// once SIGCONT resumes it.
void point(std::string_view step) {
  const char* crash_at = std::getenv("KORVEL_TEST_CRASH_AT");
  if (crash_at != nullptr && step == crash_at) ::kill(::getpid(), SIGKILL);
  if (listed(std::getenv("KORVEL_TEST_PAUSE_AT"), step)) ::kill(::getpid(), SIGSTOP);
  const char* fail_at = std::getenv("KORVEL_TEST_FAIL_AT");
  if (fail_at != nullptr && step == fail_at) throw Failure("test fault at " + std::string(step));
}

}  // namespace korvel::support::test_hooks

#endif
