#include "api/events.hpp"

#include "api/api_error.hpp"
#include "api/request_helpers.hpp"
#include "support/clock.hpp"
#include "support/random.hpp"

namespace korvel::api {

db::Event new_event(std::string user_id, std::string device_id, std::string action, std::string namespace_,
                    std::int64_t status, std::int64_t generation, std::int64_t bytes, std::string detail) {
  return db::Event{
      .id = support::new_uuid_v4(),
      .at = support::now_unix(),
      .user_id = std::move(user_id),
      .device_id = std::move(device_id),
      .action = std::move(action),
      .namespace_ = std::move(namespace_),
      .status = status,
      .generation = generation,
      .bytes = bytes,
      .detail = std::move(detail),
  };
}

db::Event new_request_event(std::string user_id, std::string device_id, std::string action,
                            std::string namespace_, std::int64_t status, std::int64_t generation,
                            std::int64_t bytes, std::string detail, std::string_view client_address) {
  db::Event e = new_event(std::move(user_id), std::move(device_id), std::move(action), std::move(namespace_),
                          status, generation, bytes, std::move(detail));
  e.source_ip = clean_text(client_address, 64);
  return e;
}

boost::asio::awaitable<void> record_event(const StateHandle& state, std::string user_id, std::string device_id,
                                          std::string action, std::string namespace_, std::int64_t status,
                                          std::int64_t generation, std::int64_t bytes, std::string detail) {
  // The 500 ApiError is this call's contract, also for callers outside a request's pipeline.
  std::optional<support::Failure> failure;
  try {
    auto tx = co_await state->pool.begin();
    // Named first (the co_await rule in docs/ARCHITECTURE.md).
    const db::Event event = new_event(std::move(user_id), std::move(device_id), std::move(action),
                                      std::move(namespace_), status, generation, bytes, std::move(detail));
    co_await db::insert_event(tx, event);
    co_await tx.commit();
  } catch (const support::Failure& f) {
    failure = f;
  }
  if (failure) throw internal_error(*failure);
}

}  // namespace korvel::api
