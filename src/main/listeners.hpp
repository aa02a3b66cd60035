#pragma once
// The listeners of the run command: plain HTTP or HTTPS on the configured address, each ending
// with an orderly stop once the stop wait completes.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "net/http.hpp"
#include "net/signals.hpp"
#include "support/limits.hpp"
#include "support/socket_addr.hpp"

namespace korvel::main {

// A fresh wait for the first SIGINT or SIGTERM, subscribed on `ex` at once: a signal that comes
// before anyone awaits it (as the listener starts) still ends the service gracefully.
net::StopWait shutdown_signal(const boost::asio::any_io_executor& ex);

// Serves HTTP/1.1 and HTTP/2 (client preface) until `stop` completes, then lets every open
// connection finish, without a time limit, and returns. Connections are held to `limits`, each
// handler to its request deadline. A bind failure is thrown as the system's error text.
boost::asio::awaitable<void> serve_http(const support::SocketAddr& address, net::Handler handler,
                                        support::Limits limits, net::StopWait stop);

// Reads the PEM files (see net::load_tls_config for the failure texts), then serves HTTPS with
// ALPN h2 / http/1.1 as `serve_http` does until `stop` completes; open connections then get the
// HTTPS grace of `limits` to finish and are closed when it has passed. A plain HTTP request
// on the port is told to use `public_url` when that is an https:// address.
boost::asio::awaitable<void> serve_https(const support::SocketAddr& address, net::Handler handler, std::string tls_cert,
                                         std::string tls_key, std::string public_url, support::Limits limits,
                                         net::StopWait stop);

}  // namespace korvel::main
