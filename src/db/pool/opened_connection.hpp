#pragma once
// A connection the pool has opened, with what its reuse depends on: its age (the lifetime
// limit) and, on PostgreSQL, the I/O context whose reactor watches its socket.
#include <chrono>
#include <memory>

#include "db/drivers/driver.hpp"

namespace korvel::db::detail {

using Clock = std::chrono::steady_clock;

struct Opened {
  std::unique_ptr<driver::Connection> conn;
  Clock::time_point created;
  const void* home = nullptr;  // the I/O context whose reactor watches its socket, if any
};

}  // namespace korvel::db::detail
