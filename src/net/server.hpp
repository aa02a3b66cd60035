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

#include "net/http.hpp"
#include "support/limits.hpp"
#include "support/socket_addr.hpp"

namespace korvel::net {

// A checked TLS server configuration: certificate chain, its private key, TLS 1.2 and 1.3,
// ALPN "h2" then "http/1.1" (only "http/1.1" when HTTP/2 is off), no client certificates.
// TLS 1.2 offers only ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, in the server's
// order; TLS 1.3 keeps OpenSSL's suites.
class TlsConfig;

// The largest certificate or key file read: the largest file the admin import accepts.
inline constexpr std::size_t max_tls_file_bytes = 1000000;

// Which private-key blocks (PKCS #8, PKCS #1 or SEC1) of the key text count. The listener at
// start wants exactly one; the admin import uses the first and ignores the rest.
enum class KeyBlocks { exactly_one, first };

// Builds the configuration from PEM text. The chain is every CERTIFICATE block in order (other
// blocks skipped; a broken block fails). With `exactly_one` the key text must hold one private
// key block, with `first` at least one (unreadable blocks do not count), otherwise Failure
// "private key format not supported". A key that does not belong to the certificate fails with
// the TLS library's text. Then OpenSSL's default client runs a TLS 1.3 handshake in memory
// against the built configuration, and a TLS 1.2 one if that fails: when neither completes (a
// key type or curve that the default client does not accept, such as DSA or secp256k1),
// Failure "no TLS 1.2 or 1.3 client can use this certificate and key: <TLS 1.2 reason>".
std::shared_ptr<const TlsConfig> make_tls_config(std::string_view cert_pem, std::string_view key_pem,
                                                 bool http2 = true, KeyBlocks keys = KeyBlocks::exactly_one);

// Reads both files on the blocking pool, then `make_tls_config`. A file that cannot be read
// fails with "failed to read from file `<path>`", the system error as its cause; so does one
// that is not a regular file (cause "not a regular file"; a directory gives the system's EISDIR
// text), or that is larger than `max_tls_file_bytes`. A FIFO or device is never read from.
boost::asio::awaitable<std::shared_ptr<const TlsConfig>> load_tls_config(std::string cert_path,
                                                                         std::string key_path,
                                                                         bool http2 = true);

struct ServerOptions {
  bool http2 = true;                        // false: HTTP/1.1 only, no preface detection
  std::shared_ptr<const TlsConfig> tls;     // null: plain TCP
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

// What the listener's registry holds at one moment, for tests. A client has its answer a
// moment before the session that sent it is back to waiting for the next request, and its
// connect returns a moment before the listener has registered the connection; a test of what
// the listener closes at a cap waits until the listener sees what its clients already see.
struct HeldConnections {
  std::size_t held = 0;             // in the registry, those closed to make room until they end
  std::size_t without_request = 0;  // not yet sent a complete request
  std::size_t idle = 0;             // waiting for their peer with no request under way
  bool operator==(const HeldConnections&) const = default;
};

class Server {
 public:
  // Binds and listens on the address, on the executor of the calling coroutine. A failure is
  // thrown as the system's error text, without context.
  static boost::asio::awaitable<std::shared_ptr<Server>> bind(const support::SocketAddr& address,
                                                              Handler handler, ServerOptions options);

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
