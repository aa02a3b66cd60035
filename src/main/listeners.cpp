/*
 * Binds an HTTP or HTTPS server and keeps it running until it ends, alongside a watcher coroutine
 * that waits on the stop wait and then asks the server to stop. The two serve functions differ
 * only in their options. The HTTPS one loads the certificate and key first, may set a redirect
 * address and passes the HTTPS grace, where plain HTTP passes none. bind_listener adds the listen
 * address to a bind failure's message.
 */
#include "main/listeners.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "net/server.hpp"
#include "net/tls_context.hpp"
#include "net/watched_run.hpp"
#include "support/failure.hpp"

namespace korvel::main {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> stop_on_signal(net::StopWait stop, std::shared_ptr<net::Server> server,
                                     std::optional<std::chrono::milliseconds> grace) {
  co_await stop.wait();
  // The grace is the caller's choice: serve_http passes none, and serve_https passes the
  // configured HTTPS grace.
  server->stop(grace);
}

// Runs the server until it has ended, with a watcher that turns the stop wait into a graceful
// stop. The watcher is cancelled when the server ends by itself; the wait keeps its
// subscription for whoever holds it next.
asio::awaitable<void> serve_until_signal(std::shared_ptr<net::Server> server, net::StopWait stop,
                                         std::optional<std::chrono::milliseconds> grace) {
  // The watcher coroutine is only created here; run_watched runs it alongside the server.
  auto watcher = stop_on_signal(std::move(stop), server, grace);
  co_await net::run_watched(server, std::move(watcher));
}

// The operating system's refusal alone ("Address already in use") would not say which address.
asio::awaitable<std::shared_ptr<net::Server>> bind_listener(const support::SocketAddr& address, net::Handler handler,
                                                            net::ServerOptions options) {
  try {
    co_return co_await net::Server::bind(address, std::move(handler), std::move(options));
  } catch (const support::Failure& f) {
    // Only support::Failure gains the address as context; other exceptions pass through unchanged.
    throw f.context("failed to listen on `" + address.to_string() + "`");
  }
}

}  // namespace

net::StopWait shutdown_signal(const boost::asio::any_io_executor& ex) {
  net::StopWait stop;
  stop.subscribe(ex);
  return stop;
}

asio::awaitable<void> serve_http(const support::SocketAddr& address, net::Handler handler, support::Limits limits,
                                 net::StopWait stop) {
  net::ServerOptions options;
  // The request deadline from the limits becomes each handler's time limit, and the full limits go
  // along for the connections.
  options.request_limit = limits.deadlines.request;
  options.limits = limits;
  auto server = co_await bind_listener(address, std::move(handler), std::move(options));
  co_await serve_until_signal(std::move(server), std::move(stop), std::nullopt);
}

asio::awaitable<void> serve_https(const support::SocketAddr& address, net::Handler handler, std::string tls_cert,
                                  std::string tls_key, std::string public_url, support::Limits limits,
                                  net::StopWait stop) {
  net::ServerOptions options;
  options.tls = co_await net::load_tls_config(std::move(tls_cert), std::move(tls_key));
  if (public_url.starts_with("https://")) options.https_address = std::move(public_url);
  options.request_limit = limits.deadlines.request;
  options.limits = limits;
  auto server = co_await bind_listener(address, std::move(handler), std::move(options));
  co_await serve_until_signal(std::move(server), std::move(stop), limits.stops.https_grace);
}

}  // namespace korvel::main
