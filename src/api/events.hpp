#pragma once
// The audit trail: building events and storing them outside a handler's own transaction.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "db/rows.hpp"

namespace korvel::api {

// What an audit event says; new_event gives it its id and time. Most events record a success.
struct EventNote {
  std::string user_id;
  std::string device_id;
  std::string action;
  std::string namespace_;
  std::int64_t status = 200;
  std::int64_t generation = 0;
  std::int64_t bytes = 0;
  std::string detail;
};

db::Event new_event(EventNote note);

// As new_event, with the client address (cleaned, at most 64 characters) as source_ip.
db::Event new_request_event(EventNote note, std::string_view client_address);

// Stores one event in a transaction of its own. A database failure is logged as
// "request failed" and thrown as the 500 ApiError. Never call it while holding a pooled
// connection: the SQLite pool has only one.
boost::asio::awaitable<void> record_event(const StateHandle& state, EventNote note);

}  // namespace korvel::api
