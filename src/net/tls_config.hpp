#pragma once
// The definition behind the opaque TlsConfig of net/tls_context.hpp, for the server's own files.
#include <boost/asio/ssl/context.hpp>

namespace korvel::net {

class TlsConfig {
 public:
  TlsConfig() : context(boost::asio::ssl::context::tls_server) {}
  mutable boost::asio::ssl::context context;  // OpenSSL shares it between connections
  bool http2 = true;
};

}  // namespace korvel::net
