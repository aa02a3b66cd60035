#pragma once
// The audit trail kr_events: one row per thing a user or device did, written in the same
// transaction as the change it records.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
void insert_event(Batch& db, const Event& event);
// Audit retention: removes the events recorded before `before`; returns how many.
boost::asio::awaitable<std::uint64_t> delete_events_before(Access db, std::int64_t before);

// An event as the admin list shows it: with the name of its user and of its device, "" where
// that account or session no longer exists.
struct EventView {
  Event event;
  std::string user_name;
  std::string device_name;

  bool operator==(const EventView&) const = default;
};

EventView event_view_from_row(Row&& row);
// Newest first (ties by id, descending), 100 from `offset`; only `user_id`'s when it is not "".
boost::asio::awaitable<std::vector<EventView>> list_event_views(Access db, std::string_view user_id,
                                                                std::int64_t offset);

}  // namespace korvel::db
