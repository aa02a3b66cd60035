#include "api/budgets.hpp"

namespace korvel::api {

boost::asio::awaitable<support::AsyncByteBudget::Reservation> reserve_bytes(support::AsyncByteBudget& budget,
                                                                           std::size_t bytes) {
  if (bytes <= budget.capacity() / 64) {
    if (auto now = budget.try_reserve(bytes)) co_return std::move(*now);
  }
  co_return co_await budget.reserve(bytes);
}

}  // namespace korvel::api
