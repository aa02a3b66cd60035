#include "support/limits.hpp"

#ifdef KORVEL_TEST_HOOKS
#include <charconv>
#include <cstdlib>
#include <string_view>
#endif

namespace korvel::support {

#ifdef KORVEL_TEST_HOOKS
namespace {

// A positive number in the variable replaces `value`; anything else leaves it.
template <class T>
void override_from(const char* variable, T& value) {
  const char* text = std::getenv(variable);
  if (!text) return;
  std::string_view digits(text);
  T parsed{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (ec != std::errc() || end != digits.data() + digits.size() || !(parsed > 0)) return;
  value = parsed;
}

void override_from(const char* variable, std::chrono::milliseconds& value) {
  long long ms = value.count();
  override_from(variable, ms);
  value = std::chrono::milliseconds(ms);
}

// So that a suite reaches a deadline in milliseconds rather than tens of seconds, and a cap
// with a few dozen connections or bytes.
void apply_test_overrides(Limits& limits) {
  auto& d = limits.deadlines;
  override_from("KORVEL_TEST_DETECT_MS", d.detect);
  override_from("KORVEL_TEST_HANDSHAKE_MS", d.handshake);
  override_from("KORVEL_TEST_HEAD_MS", d.head);
  override_from("KORVEL_TEST_KEEP_ALIVE_MS", d.keep_alive);
  override_from("KORVEL_TEST_H2_IDLE_MS", d.idle);
  override_from("KORVEL_TEST_WRITE_STALL_MS", d.write_stall);
  override_from("KORVEL_TEST_BODY_STALL_MS", d.body_stall);
  override_from("KORVEL_TEST_REQUEST_LIMIT_MS", d.request);
  override_from("KORVEL_TEST_LINGER_IDLE_MS", limits.http1.linger_idle);
  override_from("KORVEL_TEST_LINGER_MS", limits.http1.linger_total);
  override_from("KORVEL_TEST_PER_SOURCE_CONNECTIONS", limits.connections.per_source);
  override_from("KORVEL_TEST_TLS_HANDSHAKES", limits.connections.tls_handshakes);
  override_from("KORVEL_TEST_BODY_BUDGET_BYTES", limits.budgets.body_bytes);
  override_from("KORVEL_TEST_REPLY_BUDGET_BYTES", limits.budgets.reply_bytes);
  override_from("KORVEL_TEST_SYNC_BURST", limits.budgets.sync_burst);
  override_from("KORVEL_TEST_SYNC_PER_SECOND", limits.budgets.sync_per_second);
  override_from("KORVEL_TEST_LOGIN_ADDRESSES", limits.login_attempts.addresses);
  override_from("KORVEL_TEST_LOG_BUDGET_BYTES", limits.log.budget_bytes);
}

}  // namespace
#endif

Limits process_limits() {
  Limits limits;
#ifdef KORVEL_TEST_HOOKS
  apply_test_overrides(limits);
#endif
  return limits;
}

}  // namespace korvel::support
