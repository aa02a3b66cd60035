#pragma once
// Running a server beside the task that decides when it stops.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/server.hpp"

namespace korvel::net {

// Runs `server` until it has ended, with `watcher` beside it on a strand of its own (the
// watcher typically waits for something and then calls server->stop). The watcher is
// cancelled once the server has ended by itself; a failure of the server is rethrown.
boost::asio::awaitable<void> run_watched(std::shared_ptr<Server> server, boost::asio::awaitable<void> watcher);

}  // namespace korvel::net
