/*
 * Turns an EventNote into a database event stamped with a fresh v4 UUID and the current Unix time,
 * optionally with the cleaned client address. record_event begins a pooled transaction, inserts
 * the one event, commits, and turns any support::Failure raised along the way into internal_error.
 */
#include "api/events.hpp"

#include "api/api_error.hpp"
#include "api/request_helpers.hpp"
#include "support/clock.hpp"
#include "support/random.hpp"

namespace korvel::api {

db::Event new_event(EventNote note) {
  return db::Event{
      .id = support::new_uuid_v4(),
      .at = support::now_unix(),
      .user_id = std::move(note.user_id),
      .device_id = std::move(note.device_id),
      .action = std::move(note.action),
      .namespace_ = std::move(note.namespace_),
      .status = note.status,
      .generation = note.generation,
      .bytes = note.bytes,
      .detail = std::move(note.detail),
  };
}

db::Event new_request_event(EventNote note, std::string_view client_address) {
  db::Event e = new_event(std::move(note));
  e.source_ip = clean_text(client_address, 64);
  return e;
}

boost::asio::awaitable<void> record_event(const StateHandle& state, EventNote note) {
  // The 500 ApiError is this call's contract, also for callers outside a request's pipeline.
  std::optional<support::Failure> failure;
  try {
    auto tx = co_await state->pool.begin();
    // Named first (the co_await rule in docs/ARCHITECTURE.md).
    const db::Event event = new_event(std::move(note));
    co_await db::insert_event(tx, event);
    co_await tx.commit();
  } catch (const support::Failure& f) {
    failure = f;
  }
  // The throw comes after the catch, once the transaction object inside the try has already gone
  // out of scope.
  if (failure) throw internal_error(*failure);
}

}  // namespace korvel::api
