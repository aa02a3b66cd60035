#include "db/events.hpp"

namespace korvel::db {

Event event_from_row(const Row& row) { return event_from_row(Row(row)); }

Event event_from_row(Row&& row) {
  return Event{
      .id = row.take_text("id"),
      .at = row.int64("at"),
      .user_id = row.take_text("user_id"),
      .device_id = row.take_text("device_id"),
      .action = row.take_text("action"),
      .namespace_ = row.take_text("namespace"),
      .status = row.int64("status"),
      .generation = row.int64("generation"),
      .bytes = row.int64("bytes"),
      .detail = row.take_text("detail"),
      .source_ip = row.take_text("source_ip"),
  };
}

boost::asio::awaitable<void> insert_event(Access db, const Event& e) {
  co_await db.execute(
      "INSERT INTO kr_events(id,at,user_id,device_id,action,namespace,status,generation,bytes,detail,source_ip) "
      "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)",
      e.id, e.at, e.user_id, e.device_id, e.action, e.namespace_, e.status, e.generation, e.bytes, e.detail,
      e.source_ip);
}

boost::asio::awaitable<std::uint64_t> delete_events_before(Access db, std::int64_t before) {
  co_return co_await db.execute("DELETE FROM kr_events WHERE at<$1", before);
}

}  // namespace korvel::db
