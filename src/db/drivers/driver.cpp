// What every driver's connection does the same way, on top of its own primitives.
#include "db/drivers/driver.hpp"

namespace korvel::db::driver {

std::uint64_t Connection::run(const std::string& sql, const Params& params) {
  start(sql, params);
  while (statement_open()) next_rows(64);
  return changes();
}

void Connection::start_after(bool check, const char* begin, const std::string& sql, const Params& params) {
  if (check) {
    try {
      ping();
    } catch (const support::Failure& f) {
      throw PingFailed(f.message());
    }
  }
  if (begin) run(begin);
  start(sql, params);
}

}  // namespace korvel::db::driver
