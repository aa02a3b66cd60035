// The start of every connection: TLS handshake if configured, then the protocol. Over TLS the
// protocol ALPN chose is the one spoken; otherwise a look at the first bytes tells an HTTP/2
// client (it opens with the connection preface) from an HTTP/1.1 one. The bytes read stay in the
// buffer handed to the session.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "net/connection.hpp"

namespace korvel::net::detail {

namespace beast = boost::beast;
using asio::use_awaitable;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// No HTTP/1.x request line reads "PRI * HTTP/2.0": bytes that got this far are an HTTP/2
// client's, and a preface broken after it is answered as HTTP/2 answers one (GOAWAY), not as
// an HTTP/1.1 request.
constexpr std::size_t kPrefaceLine = std::string_view("PRI * HTTP/2.0\r\n").size();

enum class Protocol { http1, http2, none };

template <class Stream>
asio::awaitable<Protocol> detect_protocol(Stream& stream, beast::flat_buffer& buffer) {
  for (;;) {
    std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto n = std::min(have.size(), kPreface.size());
    std::size_t same = 0;
    while (same < n && have[same] == kPreface[same]) ++same;
    if (same < n) co_return same >= kPrefaceLine ? Protocol::http2 : Protocol::http1;
    if (n == kPreface.size()) co_return Protocol::http2;
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(use_awaitable));
    if (ec) co_return Protocol::none;
    buffer.commit(got);
  }
}

// What ALPN settled on a TLS connection; nothing when the client offered none.
std::optional<Protocol> negotiated(TlsStream& stream) {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &name, &length);
  if (!name || length == 0) return std::nullopt;
  std::string_view chosen(reinterpret_cast<const char*>(name), length);
  return chosen == "h2" ? Protocol::http2 : Protocol::http1;
}
std::optional<Protocol> negotiated(tcp::socket&) { return std::nullopt; }

template <class Stream>
asio::awaitable<void> serve_stream(Stream& stream, ConnectionContext& cx, bool http2) {
  beast::flat_buffer buffer;
  buffer.max_size(kHeaderLimit);
  auto protocol = Protocol::http1;
  if (auto chosen = negotiated(stream)) {
    protocol = *chosen;
    if (cx.tracker->stopping) protocol = Protocol::none;
  } else if (http2) {
    Deadline deadline(lowest(stream));
    deadline.arm(deadlines().detect);
    protocol = co_await detect_protocol(stream, buffer);
    deadline.disarm();
    if (cx.tracker->stopping) protocol = Protocol::none;
  }
  cx.tracker->on_stop = nullptr;
  if (protocol == Protocol::http2) {
    co_await run_http2(stream, buffer, cx);
  } else if (protocol == Protocol::http1) {
    co_await run_http1(stream, buffer, cx);
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionContext cx, ssl::context* tls_context,
                                       bool http2) {
  auto& tracker = *cx.tracker;
  // Before the first request the connection is idle: a graceful stop simply ends it.
  auto cancel_io = [](tcp::socket* s) {
    return [s] {
      boost::system::error_code ignored;
      s->cancel(ignored);
    };
  };
  if (tls_context) {
    TlsStream stream(std::move(socket), *tls_context);
    tracker.socket = &stream.next_layer();
    tracker.on_stop = cancel_io(tracker.socket);
    if (!tracker.stopping) {
      Deadline deadline(stream.next_layer());
      deadline.arm(deadlines().handshake);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(use_awaitable));
      deadline.disarm();
      if (!ec && !tracker.stopping) co_await serve_stream(stream, cx, http2);
    }
    tracker.on_stop = nullptr;
    tracker.socket = nullptr;
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  } else {
    tracker.socket = &socket;
    tracker.on_stop = cancel_io(&socket);
    if (!tracker.stopping) co_await serve_stream(socket, cx, http2);
    tracker.on_stop = nullptr;
    tracker.socket = nullptr;
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}

}  // namespace korvel::net::detail
