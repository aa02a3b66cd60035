#include "setup/setup_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>

#include "assets/assets.hpp"
#include "net/server.hpp"
#include "net/watched_run.hpp"
#include "setup/instance_files.hpp"
#include "support/atomic_file.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"
#include "support/random.hpp"
#include "support/socket_addr.hpp"

namespace korvel::setup {

namespace asio = boost::asio;

namespace {

struct StaticFile {
  std::string_view path;
  std::string_view asset;
  std::string_view type;
};

constexpr StaticFile static_files[] = {
    {"/", "/setup.html", "text/html; charset=utf-8"},
    {"/setup.js", "/setup.js", "text/javascript; charset=utf-8"},
    {"/app.css", "/app.css", "text/css; charset=utf-8"},
};

net::Response bare(unsigned status) {
  net::Response r;
  r.status = status;
  return r;
}

net::Response not_allowed(std::string_view allow) {
  net::Response r = bare(405);
  r.headers.push_back({"allow", std::string(allow)});
  return r;
}

net::Response file_reply(const StaticFile& file) {
  auto bytes = assets::find(file.asset);
  if (!bytes) throw support::Failure("embedded file missing: " + std::string(file.asset));
  net::Response r;
  r.headers.push_back({"content-type", std::string(file.type)});
  r.body = std::string(*bytes);
  return r;
}

asio::awaitable<net::Response> route(std::shared_ptr<SetupState> state, net::Request& request) {
  const std::string& path = request.path();
  for (const auto& file : static_files) {
    if (path != file.path) continue;
    if (request.method != "GET" && request.method != "HEAD") co_return not_allowed("GET,HEAD");
    co_return file_reply(file);
  }
  if (path == "/setup") {
    if (request.method != "POST") co_return not_allowed("POST");
    co_return co_await handle_setup_request(std::move(state), request);
  }
  co_return bare(404);
}

// After the successful request the service is waiting to start: what is still open gets a short
// while to finish, so that no connection, however slow its peer, holds the hand-over.
asio::awaitable<void> stop_when_completed(std::shared_ptr<SetupState> state, std::shared_ptr<net::Server> server) {
  co_await state->completed.wait();
  server->stop(state->limits.stops.setup_handover);
}

// Serves until the completion notice has stopped the server and its connections have ended.
asio::awaitable<void> serve_until_completed(std::shared_ptr<SetupState> state, std::shared_ptr<net::Server> server) {
  auto watcher = stop_when_completed(std::move(state), server);
  co_await net::run_watched(server, std::move(watcher));
}

}  // namespace

namespace {

// Cuts the server off at once. Giving the notice also releases the coroutine that waits for it,
// which would otherwise keep the server and the state alive from inside the notice's queue.
void drop(const std::shared_ptr<net::Server>& server, const std::shared_ptr<SetupState>& state) {
  server->stop(std::chrono::milliseconds(0));
  state->completed.set();
}

}  // namespace

void WizardControl::abandon() {
  std::shared_ptr<net::Server> server;
  std::shared_ptr<SetupState> state;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    server = std::move(server_);
    state = std::move(state_);
  }
  if (server) drop(server, state);
}

bool WizardControl::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

void WizardControl::attach(std::shared_ptr<net::Server> server, std::shared_ptr<SetupState> state) {
  {
    std::lock_guard lock(mutex_);
    if (!abandoned_) {
      server_ = std::move(server);
      state_ = std::move(state);
      return;
    }
  }
  drop(server, state);
}

net::Handler setup_router(std::shared_ptr<SetupState> state) {
  return [state = std::move(state)](net::Request& request) { return route(state, request); };
}

asio::awaitable<config::Config> run_setup_wizard(std::filesystem::path data_dir, support::Limits limits,
                                                 std::shared_ptr<WizardControl> control) {
  prepare_data_dir(data_dir);
  auto state = std::make_shared<SetupState>();
  state->data_dir = data_dir;
  state->limits = limits;
  state->token = support::random_token();
  support::write_atomic(token_path(data_dir), state->token);

  const support::SocketAddr address = support::parse_socket_addr("127.0.0.1:8788");
  net::ServerOptions options;
  options.http2 = false;
  options.limits = limits;
  net::Handler router = setup_router(state);  // named: the co_await rule, docs/ARCHITECTURE.md
  std::shared_ptr<net::Server> server;
  try {
    server = co_await net::Server::bind(address, std::move(router), std::move(options));
  } catch (const support::Failure& f) {
    // Another program on the fixed port: the refusal names the address it could not take.
    throw f.context("failed to listen on `" + address.to_string() + "`");
  }
  if (control) control->attach(server, state);
  support::log_info(support::log_target::setup, "初次配置：http://127.0.0.1:8788，口令位于数据目录 setup-token.txt");

  co_await serve_until_completed(state, server);
  if (control && control->abandoned()) throw support::Failure("setup abandoned");
  try {
    remove_file(token_path(data_dir));
  } catch (const support::Failure&) {
    // The token is single-use whatever happens to its file; the next start writes a new one.
  }
  co_return config::load_config(data_dir);
}

}  // namespace korvel::setup
