/*
 * Builds the process's Limits from the production defaults, letting test hooks replace a fixed set
 * of them. The shorten overloads choose the hook by field type: durations go through
 * test_hooks::duration, doubles through test_hooks::number, and integer counts pass through long
 * long and are cast back to their own type. Only the fields named in process_limits can change;
 * every other field keeps the value written in limits.hpp.
 */
#include "support/limits.hpp"

#include <cstdint>

#include "support/test_hooks.hpp"

namespace korvel::support {
namespace {

// A test build lets a suite reach a deadline in milliseconds rather than tens of seconds, and a
// cap with a few dozen connections or bytes; a release build keeps every figure.
void shorten(const char* variable, std::chrono::milliseconds& value) { value = test_hooks::duration(variable, value); }
void shorten(const char* variable, double& value) { value = test_hooks::number(variable, value); }
template <class T>
void shorten(const char* variable, T& value) {
  // The count is widened to long long for the hook, and the hook's result is cast back to the
  // field's own type, such as std::size_t or std::uint64_t.
  value = static_cast<T>(test_hooks::number(variable, static_cast<long long>(value)));
}

}  // namespace

Limits process_limits() {
  Limits limits;
  // A short alias for the deadlines, which hold the most shortened fields.
  auto& d = limits.deadlines;
  shorten("KORVEL_TEST_DETECT_MS", d.detect);
  shorten("KORVEL_TEST_HANDSHAKE_MS", d.handshake);
  shorten("KORVEL_TEST_HEAD_MS", d.head);
  shorten("KORVEL_TEST_KEEP_ALIVE_MS", d.keep_alive);
  shorten("KORVEL_TEST_H2_IDLE_MS", d.idle);
  shorten("KORVEL_TEST_WRITE_STALL_MS", d.write_stall);
  shorten("KORVEL_TEST_BODY_STALL_MS", d.body_stall);
  shorten("KORVEL_TEST_REQUEST_LIMIT_MS", d.request);
  // The linger durations and the login wait live outside Deadlines, in http1 and permits.
  shorten("KORVEL_TEST_LINGER_IDLE_MS", limits.http1.linger_idle);
  shorten("KORVEL_TEST_LINGER_MS", limits.http1.linger_total);
  shorten("KORVEL_TEST_PER_SOURCE_CONNECTIONS", limits.connections.per_source);
  shorten("KORVEL_TEST_TLS_HANDSHAKES", limits.connections.tls_handshakes);
  shorten("KORVEL_TEST_BODY_BUDGET_BYTES", limits.budgets.body_bytes);
  shorten("KORVEL_TEST_REPLY_BUDGET_BYTES", limits.budgets.reply_bytes);
  shorten("KORVEL_TEST_REPLY_SHARE_BYTES", limits.budgets.reply_share_bytes);
  shorten("KORVEL_TEST_REPLIES_PER_ACCOUNT", limits.budgets.replies_per_account);
  shorten("KORVEL_TEST_REPLY_WAIT_MS", limits.budgets.reply_wait);
  shorten("KORVEL_TEST_SYNC_BURST", limits.budgets.sync_burst);
  shorten("KORVEL_TEST_SYNC_PER_SECOND", limits.budgets.sync_per_second);
  shorten("KORVEL_TEST_LOGIN_ADDRESSES", limits.login_attempts.addresses);
  shorten("KORVEL_TEST_LOGIN_WAIT_MS", limits.permits.login_wait);
  shorten("KORVEL_TEST_LOG_BUDGET_BYTES", limits.log.budget_bytes);
  return limits;
}

}  // namespace korvel::support
