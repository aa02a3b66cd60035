#include "api/budgets.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace korvel::api {
namespace {

template <class T>
T from_env(const char* variable, T fallback) {
  const char* text = std::getenv(variable);
  if (!text) return fallback;
  std::string_view value(text);
  T parsed{};
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc() || end != value.data() + value.size() || !(parsed > 0)) return fallback;
  return parsed;
}

constexpr std::size_t mib = 1'048'576;

}  // namespace

const Budgets& budgets() {
  static const Budgets values{
      .body_bytes = from_env<std::size_t>("KORVEL_TEST_BODY_BUDGET_BYTES", 256 * mib),
      .reply_bytes = from_env<std::size_t>("KORVEL_TEST_REPLY_BUDGET_BYTES", 256 * mib),
      .bodies_per_account = 2,
      .sync_burst = from_env<double>("KORVEL_TEST_SYNC_BURST", 60),
      .sync_per_second = from_env<double>("KORVEL_TEST_SYNC_PER_SECOND", 20),
  };
  return values;
}

boost::asio::awaitable<support::AsyncByteBudget::Reservation> reserve_bytes(support::AsyncByteBudget& budget,
                                                                           std::size_t bytes) {
  if (bytes <= budget.capacity() / 64) {
    if (auto now = budget.try_reserve(bytes)) co_return std::move(*now);
  }
  co_return co_await budget.reserve(bytes);
}

}  // namespace korvel::api
