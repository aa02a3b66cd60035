#pragma once
// The first-run setup server: the setup page, its script and stylesheet, and POST /setup on
// 127.0.0.1:8788, until a browser on this machine has created the first administrator.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>

#include "config/config.hpp"
#include "net/http.hpp"
#include "setup/setup_handler.hpp"
#include "support/limits.hpp"

namespace korvel::net {
class Server;
}

namespace korvel::setup {

// Lets the caller of run_setup_wizard drop it where it stands: the listener closes and open
// connections are cut at once, the token file stays and no settings are loaded.
class WizardControl {
 public:
  void abandon();
  bool abandoned() const;

  // The wizard hands over its server here; an abandon that came first stops it at once.
  void attach(std::shared_ptr<net::Server> server, std::shared_ptr<SetupState> state);

 private:
  mutable std::mutex mutex_;
  bool abandoned_ = false;
  std::shared_ptr<net::Server> server_;
  std::shared_ptr<SetupState> state_;
};

// The setup server's routes: "/", "/setup.js", "/app.css" (GET and HEAD) and "/setup" (POST);
// 405 for another method on those paths, 404 with an empty body elsewhere.
net::Handler setup_router(std::shared_ptr<SetupState> state);

// Writes a new setup-token.txt, serves until a setup request has succeeded and every
// connection has ended (what is still open once the setup hand-over time of `limits` has passed
// after the success is closed), removes the token file and returns the new config.json's
// settings. Connections and the setup request are held to `limits`.
boost::asio::awaitable<config::Config> run_setup_wizard(std::filesystem::path data_dir, support::Limits limits,
                                                        std::shared_ptr<WizardControl> control = nullptr);

}  // namespace korvel::setup
