#pragma once
// How a request takes its bytes from one of the service's byte budgets (the memory of bundle
// bodies being received and of bundle replies being sent; their sizes are in `support::Limits`).
#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "support/async.hpp"

namespace korvel::api {

// `bytes` of `budget`: at once when they are free and few (at most 1/64 of the budget), so that
// a small transfer never queues behind a large one; otherwise in turn. Cancelled with the
// request, like any wait.
boost::asio::awaitable<support::AsyncByteBudget::Reservation> reserve_bytes(support::AsyncByteBudget& budget,
                                                                           std::size_t bytes);

}  // namespace korvel::api
