/*
 * Reads kr_events rows into Event values, writes new events and lists them for the admin view. The
 * INSERT is written once as a coroutine template over the face, so the same statement serves an
 * awaited Access and a Batch. On a Batch the call has already run when insert returns, and get()
 * rethrows its failure. A listed row gives up its two name columns first and the rest of it goes
 * to event_from_row.
 */
#include "db/events.hpp"

#include "db/face.hpp"

namespace korvel::db {

// Works on a copy, so the row passed by const reference is left as it was for the caller, whatever
// the rvalue overload takes out of it.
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

namespace {

// The eleven placeholders follow the member order of Event; a new column needs its name, a new $n
// and a new argument in the same position.
template <class Db>
Task<Db, void> insert(Db db, const Event& e) {
  co_await db.execute(
      "INSERT INTO kr_events(id,at,user_id,device_id,action,namespace,status,generation,bytes,detail,source_ip) "
      "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)",
      e.id, e.at, e.user_id, e.device_id, e.action, e.namespace_, e.status, e.generation, e.bytes, e.detail,
      e.source_ip);
}

}  // namespace

boost::asio::awaitable<void> insert_event(Access db, const Event& e) { return insert(db, e); }

// get() is what surfaces a failed INSERT here: the Now stores the exception in its promise, and
// without this call it would be dropped with the handle.
void insert_event(Batch& db, const Event& e) { insert(db, e).get(); }

// The comparison is strict: an event whose at equals `before` is kept.
boost::asio::awaitable<std::uint64_t> delete_events_before(Access db, std::int64_t before) {
  co_return co_await db.execute("DELETE FROM kr_events WHERE at<$1", before);
}

// Both names are taken out before the row is moved into event_from_row, which is the last reader
// of the row.
EventView event_view_from_row(Row&& row) {
  std::string user_name = row.take_text("user_name");
  std::string device_name = row.take_text("device_name");
  return EventView{
      .event = event_from_row(std::move(row)),
      .user_name = std::move(user_name),
      .device_name = std::move(device_name),
  };
}

boost::asio::awaitable<std::vector<EventView>> list_event_views(Access db, std::string_view user_id,
                                                                std::int64_t offset) {
  // The test $1='' lets one statement serve both cases: with an empty user_id every user's events
  // match. The LEFT JOINs keep events whose user or session is gone, and COALESCE turns their
  // names into "". e.id DESC orders events with the same at, so pages do not overlap; offset 200
  // gives rows 201 to 300 of that order.
  auto rows = co_await db.fetch_all(
      "SELECT e.id,e.at,e.user_id,COALESCE(u.name,'') AS user_name,e.device_id,"
      "COALESCE(s.device_name,'') AS device_name,e.action,e.namespace,e.status,e.generation,e.bytes,e.detail,"
      "e.source_ip FROM kr_events e LEFT JOIN kr_users u ON u.id=e.user_id LEFT JOIN kr_sessions s "
      "ON s.user_id=e.user_id AND s.device_id=e.device_id WHERE ($1='' OR e.user_id=$1) "
      "ORDER BY e.at DESC,e.id DESC LIMIT 100 OFFSET $2",
      user_id, offset);
  std::vector<EventView> views;
  views.reserve(rows.size());
  for (auto& row : rows) views.push_back(event_view_from_row(std::move(row)));
  co_return views;
}

}  // namespace korvel::db
