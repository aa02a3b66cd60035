#pragma once
// Reads of a user's account that the admin API shares with the own-account routes.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "api/app_state.hpp"
#include "net/http.hpp"

namespace korvel::api {

// {"devices": [...]}: the user's unexpired sessions, most recently used first, at most 200.
// A database failure is thrown as it is; the pipeline answers it with 500.
boost::asio::awaitable<net::Response> list_sessions(const StateHandle& state, const std::string& user_id);

// The total stored size of the user's bundles; 0 without any.
boost::asio::awaitable<std::int64_t> used_bytes(const StateHandle& state, const std::string& user_id);

}  // namespace korvel::api
