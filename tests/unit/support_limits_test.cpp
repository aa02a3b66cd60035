/*
 * Pins the production default of every figure in Limits and checks process_limits against
 * environment variables. In the test build each KORVEL_TEST_ variable moves its own figure. A
 * value that is not a positive number in full leaves the default. Variable objects set each
 * variable for one case and unset it afterwards, so the cases do not leak into one another.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "support/limits.hpp"

namespace korvel::support {
namespace {

using std::chrono::milliseconds;

// The production figures, each where the server reads it.
TEST(Limits, DefaultsAreTheProductionFigures) {
  const Limits l;
  // Deadlines are milliseconds, and most connection and request phases allow 30 or 60 seconds.
  EXPECT_EQ(l.deadlines.detect, milliseconds(30'000));
  EXPECT_EQ(l.deadlines.handshake, milliseconds(5'000));
  EXPECT_EQ(l.deadlines.head, milliseconds(30'000));
  EXPECT_EQ(l.deadlines.keep_alive, milliseconds(60'000));
  EXPECT_EQ(l.deadlines.idle, milliseconds(60'000));
  EXPECT_EQ(l.deadlines.write_stall, milliseconds(30'000));
  EXPECT_EQ(l.deadlines.body_stall, milliseconds(10'000));
  EXPECT_EQ(l.deadlines.request, milliseconds(60'000));

  EXPECT_EQ(l.connections.held, 0u) << "from the descriptor limit";
  EXPECT_EQ(l.connections.per_source, 256u);
  EXPECT_EQ(l.connections.tls_handshakes, 512u);
  EXPECT_EQ(l.connections.accept_batch, 256u);

  EXPECT_EQ(l.requests.head_bytes, 65'536u);
  EXPECT_EQ(l.requests.small_json_bytes, 16'384u);
  EXPECT_EQ(l.requests.tls_import_bytes, 1'600'000u);

  EXPECT_EQ(l.http1.pipeline_responses, 16u);
  EXPECT_EQ(l.http1.pipeline_bytes, 65'536u);
  EXPECT_EQ(l.http1.linger_idle, milliseconds(2'000));
  EXPECT_EQ(l.http1.linger_total, milliseconds(30'000));
  EXPECT_EQ(l.http1.tls_close, milliseconds(2'000));

  EXPECT_EQ(l.http2.streams, 128u);
  // The HTTP/2 windows are 256 KiB per stream and 1 MiB per connection, so four full stream
  // windows fill the connection window.
  EXPECT_EQ(l.http2.stream_window, 262'144);
  EXPECT_EQ(l.http2.connection_window, 1'048'576);
  EXPECT_EQ(l.http2.handlers_per_connection, 128u);
  EXPECT_EQ(l.http2.handlers_in_total, 2'048u);
  EXPECT_EQ(l.http2.response_bytes, 8'388'608u);
  // The response limit is 8 MiB and the discard limit twice that, 16 MiB.
  EXPECT_EQ(l.http2.discard_bytes, 16'777'216u);
  EXPECT_EQ(l.http2.reset_burst, 200);
  // A burst of 200 resets is ten seconds' worth at 20 per second.
  EXPECT_EQ(l.http2.resets_per_second, 20);
  EXPECT_EQ(l.http2.remembered_resets, 1'024u);
  EXPECT_EQ(l.http2.goaway_write, milliseconds(1'000));
  EXPECT_EQ(l.http2.close_linger, milliseconds(1'000));
  EXPECT_EQ(l.http2.close_linger_bytes, 1'048'576u);

  EXPECT_EQ(l.permits.login, 4u);
  EXPECT_EQ(l.permits.login_wait, milliseconds(1'000));
  EXPECT_EQ(l.permits.login_waiting, 16u);
  EXPECT_EQ(l.permits.sync, 2u);

  // Both byte budgets are 256 MiB.
  EXPECT_EQ(l.budgets.body_bytes, 268'435'456u);
  EXPECT_EQ(l.budgets.reply_bytes, 268'435'456u);
  EXPECT_EQ(l.budgets.bodies_per_account, 2u);
  EXPECT_EQ(l.budgets.sync_burst, 60);
  EXPECT_EQ(l.budgets.sync_per_second, 20);

  EXPECT_EQ(l.login_attempts.burst, 12);
  EXPECT_EQ(l.login_attempts.seconds_per_attempt, 10);
  EXPECT_EQ(l.login_attempts.addresses, 10'000u);
  // The network and site figures scale the per-address ones: bursts of 48 and 192 are 4 and 16
  // times 12, and intervals of 2.5 and 0.625 seconds are 10 divided by 4 and 16.
  EXPECT_EQ(l.login_attempts.network_burst, 48);
  EXPECT_EQ(l.login_attempts.network_seconds_per_attempt, 2.5);
  EXPECT_EQ(l.login_attempts.networks, 10'000u);
  EXPECT_EQ(l.login_attempts.site_burst, 192);
  EXPECT_EQ(l.login_attempts.site_seconds_per_attempt, 0.625);
  EXPECT_EQ(l.login_attempts.sites, 10'000u);
  // 86400 seconds is one day.
  EXPECT_EQ(l.login_attempts.logged_in_within, std::chrono::seconds(86'400));
  EXPECT_EQ(l.login_attempts.logged_in_pairs, 10'000u);
  EXPECT_EQ(l.login_attempts.logged_in_pairs_per_account, 32u);
  EXPECT_EQ(l.login_attempts.account_burst, 12);
  EXPECT_EQ(l.login_attempts.account_seconds_per_attempt, 10);
  EXPECT_EQ(l.login_attempts.accounts, 10'000u);

  EXPECT_EQ(l.stops.https_grace, milliseconds(20'000));
  EXPECT_EQ(l.stops.setup_handover, milliseconds(3'000));
}

// Sets a variable for the life of the object.
class Variable {
 public:
  // The third setenv argument of 1 overwrites any value already set.
  Variable(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  // The destructor unsets the variable rather than restoring an earlier value, so the cases assume
  // it was unset before.
  ~Variable() { ::unsetenv(name_.c_str()); }
  // Copies are deleted so only one object unsets a given variable.
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  std::string name_;
};

// A figure of the record as a number, for a table of cases.
using Figure = double (*)(const Limits&);

// One row: the variable, the text it is set to, how to read the affected figure, and the value
// expected. Each figure is widened to double so durations, counts and the fractional sync rate
// share one column.
struct Override {
  const char* variable;
  const char* value;
  Figure figure;
  double expected;
};

// The test build's overrides: each variable the end-to-end suites set moves its own figure.
TEST(Limits, TestBuildTakesTheSuitesVariables) {
  // Each value differs from its production figure, so a figure that ignores its variable fails.
  // The sync rate takes the fraction 0.5.
  const Override cases[] = {
      {"KORVEL_TEST_DETECT_MS", "150", [](const Limits& l) -> double { return l.deadlines.detect.count(); }, 150},
      {"KORVEL_TEST_HANDSHAKE_MS", "151", [](const Limits& l) -> double { return l.deadlines.handshake.count(); }, 151},
      {"KORVEL_TEST_HEAD_MS", "152", [](const Limits& l) -> double { return l.deadlines.head.count(); }, 152},
      {"KORVEL_TEST_KEEP_ALIVE_MS", "153", [](const Limits& l) -> double { return l.deadlines.keep_alive.count(); },
       153},
      {"KORVEL_TEST_H2_IDLE_MS", "154", [](const Limits& l) -> double { return l.deadlines.idle.count(); }, 154},
      {"KORVEL_TEST_WRITE_STALL_MS", "155", [](const Limits& l) -> double { return l.deadlines.write_stall.count(); },
       155},
      {"KORVEL_TEST_BODY_STALL_MS", "156", [](const Limits& l) -> double { return l.deadlines.body_stall.count(); },
       156},
      {"KORVEL_TEST_REQUEST_LIMIT_MS", "157", [](const Limits& l) -> double { return l.deadlines.request.count(); },
       157},
      {"KORVEL_TEST_LINGER_IDLE_MS", "158", [](const Limits& l) -> double { return l.http1.linger_idle.count(); }, 158},
      {"KORVEL_TEST_LINGER_MS", "159", [](const Limits& l) -> double { return l.http1.linger_total.count(); }, 159},
      {"KORVEL_TEST_PER_SOURCE_CONNECTIONS", "7", [](const Limits& l) -> double { return l.connections.per_source; },
       7},
      {"KORVEL_TEST_TLS_HANDSHAKES", "8", [](const Limits& l) -> double { return l.connections.tls_handshakes; }, 8},
      {"KORVEL_TEST_BODY_BUDGET_BYTES", "4096", [](const Limits& l) -> double { return l.budgets.body_bytes; }, 4096},
      {"KORVEL_TEST_REPLY_BUDGET_BYTES", "8192", [](const Limits& l) -> double { return l.budgets.reply_bytes; }, 8192},
      {"KORVEL_TEST_REPLY_SHARE_BYTES", "4097", [](const Limits& l) -> double { return l.budgets.reply_share_bytes; },
       4097},
      {"KORVEL_TEST_REPLIES_PER_ACCOUNT", "9", [](const Limits& l) -> double { return l.budgets.replies_per_account; },
       9},
      {"KORVEL_TEST_REPLY_WAIT_MS", "160", [](const Limits& l) -> double { return l.budgets.reply_wait.count(); }, 160},
      {"KORVEL_TEST_SYNC_BURST", "3", [](const Limits& l) -> double { return l.budgets.sync_burst; }, 3},
      {"KORVEL_TEST_SYNC_PER_SECOND", "0.5", [](const Limits& l) -> double { return l.budgets.sync_per_second; }, 0.5},
      {"KORVEL_TEST_LOGIN_ADDRESSES", "16", [](const Limits& l) -> double { return l.login_attempts.addresses; }, 16},
      {"KORVEL_TEST_LOGIN_WAIT_MS", "160", [](const Limits& l) -> double { return l.permits.login_wait.count(); }, 160},
  };
  for (const auto& c : cases) {
    // The figure must differ before the variable is set, which also catches the variable already
    // being set outside the test.
    EXPECT_NE(c.figure(process_limits()), c.expected) << c.variable << " unset";
    // set lives until the end of this iteration, so each case sees only its own variable.
    Variable set(c.variable, c.value);
    EXPECT_EQ(c.figure(process_limits()), c.expected) << c.variable;
  }
}

// What is no positive number in full leaves the production figure.
TEST(Limits, TestBuildIgnoresValuesThatAreNoPositiveNumber) {
  // Empty, zero, negative, suffixed, space-led, non-numeric and zero-fraction texts each fail to
  // be a positive number in full.
  for (const char* value : {"", "0", "-20", "12ms", " 12", "abc", "0.0"}) {
    Variable head("KORVEL_TEST_HEAD_MS", value);
    Variable burst("KORVEL_TEST_SYNC_BURST", value);
    Variable per_source("KORVEL_TEST_PER_SOURCE_CONNECTIONS", value);
    // All three variables hold the same value at once, and each of the three figures must keep its
    // production default.
    const Limits taken = process_limits();
    EXPECT_EQ(taken.deadlines.head, milliseconds(30'000)) << '"' << value << '"';
    EXPECT_EQ(taken.budgets.sync_burst, 60) << '"' << value << '"';
    EXPECT_EQ(taken.connections.per_source, 256u) << '"' << value << '"';
  }
}

}  // namespace
}  // namespace korvel::support
