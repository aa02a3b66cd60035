#pragma once
// The audit trail kr_events: one row per thing a user or device did, written in the same
// transaction as the change it records.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "db/access.hpp"

namespace korvel::db {

struct Event {
  std::string id;
  std::int64_t at = 0;
  std::string user_id;
  std::string device_id;
  std::string action;
  std::string namespace_;  // column "namespace"
  std::int64_t status = 0;
  std::int64_t generation = 0;
  std::int64_t bytes = 0;
  std::string detail;
  std::string source_ip;

  bool operator==(const Event&) const = default;
};

Event event_from_row(const Row& row);
Event event_from_row(Row&& row);

boost::asio::awaitable<void> insert_event(Access db, const Event& event);
// Audit retention: removes the events recorded before `before`; returns how many.
boost::asio::awaitable<std::uint64_t> delete_events_before(Access db, std::int64_t before);

}  // namespace korvel::db
