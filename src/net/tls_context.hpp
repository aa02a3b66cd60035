#pragma once
// The TLS material of an HTTPS listener: PEM text or files in, one checked server configuration
// out (its definition, for the server's own files, is in net/tls_config.hpp).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/limits.hpp"

namespace korvel::net {

// A checked TLS server configuration: certificate chain, its private key, TLS 1.2 and 1.3,
// ALPN "h2" then "http/1.1" (only "http/1.1" when HTTP/2 is off), no client certificates.
// TLS 1.2 offers only ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, in the server's
// order; TLS 1.3 keeps OpenSSL's suites.
class TlsConfig;

// The largest certificate or key file read: the largest file the admin import accepts.
inline constexpr std::size_t max_tls_file_bytes = support::tls_file_bytes;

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
std::shared_ptr<const TlsConfig> make_tls_config(std::string_view cert_pem, std::string_view key_pem, bool http2 = true,
                                                 KeyBlocks keys = KeyBlocks::exactly_one);

// Reads both files on the blocking pool, then `make_tls_config`. A file that cannot be read
// fails with "failed to read from file `<path>`", the system error as its cause; so does one
// that is not a regular file (cause "not a regular file"; a directory gives the system's EISDIR
// text), or that is larger than `max_tls_file_bytes`. A FIFO or device is never read from.
boost::asio::awaitable<std::shared_ptr<const TlsConfig>> load_tls_config(std::string cert_path, std::string key_path,
                                                                         bool http2 = true);

}  // namespace korvel::net
