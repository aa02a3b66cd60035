#pragma once
// Reads of a user's account that the admin API shares with the own-account routes.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "api/app_state.hpp"
#include "net/http.hpp"

namespace korvel::api {

// {"devices": [...]}: the user's unexpired sessions, most recently used first, at most 200.
// Throws the 500 ApiError on a database failure.
boost::asio::awaitable<net::Response> list_sessions(const StateHandle& state, const std::string& user_id);

// The total stored size of the user's bundles; 0 without any. Throws the 500 ApiError.
boost::asio::awaitable<std::int64_t> used_bytes(const StateHandle& state, const std::string& user_id);

}  // namespace korvel::api
