#pragma once
// The running service's housekeeping, one pass a minute: a scheduled backup when one is due,
// retention of audit events and expired sessions, and a look at whether the SQLite file that
// the service has open is still the one at its path.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "maintenance/maintenance_scope.hpp"

namespace korvel::maintenance {

// The handle of the spawned maintenance loop.
class MaintenanceTask {
 public:
  struct Control;
  explicit MaintenanceTask(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  // Ends the loop at its next wait: the tick, a lock or a statement. A backup job it started is
  // a task of its own and goes on.
  void abort();
  // Completes once the loop has ended.
  boost::asio::awaitable<void> ended();

 private:
  std::shared_ptr<Control> control_;
};

// Spawns the loop on `executor`; its first pass runs at once, later ones every 60 s. Call it
// right after the database was opened: the SQLite file found at the path now is taken as the
// one the service has open.
MaintenanceTask spawn_maintenance_loop(boost::asio::any_io_executor executor, MaintenanceScope scope);

}  // namespace korvel::maintenance
