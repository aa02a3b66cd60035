#pragma once
// The HTTP server of the service and of the setup page: HTTP/1.1 and HTTP/2 over plain TCP or
// TLS, one coroutine chain per connection, handlers run per request, and an orderly stop that
// finishes what has started and starts nothing new.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/held_connections.hpp"
#include "net/http.hpp"
#include "net/tls_context.hpp"
#include "support/limits.hpp"
#include "support/socket_addr.hpp"

namespace korvel::net {

struct ServerOptions {
  bool http2 = true;                     // false: HTTP/1.1 only, no preface detection
  std::shared_ptr<const TlsConfig> tls;  // null: plain TCP
  // The https:// address that a plain HTTP request on the TLS port is told to use instead;
  // without one, the Host the request names (or the address it reached) with https://.
  std::optional<std::string> https_address;
  // How long a handler may run, from its request's head: past it the request is marked
  // `timed_out` and its handler cancelled; the handler's answer is still sent. None: no limit.
  std::optional<std::chrono::milliseconds> request_limit;
  // The deadlines and caps the listener and its sessions hold connections to: among them the
  // connections held at once, per source address and in TLS handshakes (see `Limits::Connections`).
  support::Limits limits;
};

class Server {
 public:
  // Binds and listens on the address, on the executor of the calling coroutine. A failure is
  // thrown as the system's error text, without context.
  static boost::asio::awaitable<std::shared_ptr<Server>> bind(const support::SocketAddr& address, Handler handler,
                                                              ServerOptions options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

  // Accepts and serves until `stop`; returns once the listener is closed and every connection
  // has ended. Call once.
  boost::asio::awaitable<void> run();

  // Graceful stop, callable from any thread, more than once (the first call counts): no new
  // connection or request; requests being served are finished; idle connections are closed.
  // With a limit, connections still open when it has passed are closed and their handlers
  // cancelled.
  void stop(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  HeldConnections held_connections() const;

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace korvel::net
