#pragma once
// The audit trail: building events and storing them outside a handler's own transaction.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "api/app_state.hpp"
#include "db/rows.hpp"

namespace korvel::api {

db::Event new_event(std::string user_id, std::string device_id, std::string action, std::string namespace_,
                    std::int64_t status, std::int64_t generation, std::int64_t bytes, std::string detail);

// As new_event, with the client address (cleaned, at most 64 characters) as source_ip.
db::Event new_request_event(std::string user_id, std::string device_id, std::string action,
                            std::string namespace_, std::int64_t status, std::int64_t generation,
                            std::int64_t bytes, std::string detail, std::string_view client_address);

// Stores one event in a transaction of its own. A database failure is logged as
// "request failed" and thrown as the 500 ApiError. Never call it while holding a pooled
// connection: the SQLite pool has only one.
boost::asio::awaitable<void> record_event(const StateHandle& state, std::string user_id, std::string device_id,
                                          std::string action, std::string namespace_, std::int64_t status,
                                          std::int64_t generation, std::int64_t bytes, std::string detail);

}  // namespace korvel::api
