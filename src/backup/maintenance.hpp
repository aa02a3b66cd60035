#pragma once
// The running service's housekeeping: scheduled backups, audit-event and session retention.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/app_state.hpp"

namespace korvel::backup {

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

// Spawns the loop on `executor`; its first pass runs at once, later ones every 60 s.
MaintenanceTask spawn_maintenance_loop(boost::asio::any_io_executor executor, api::StateHandle state);

}  // namespace korvel::backup
