// The start of every connection: TLS handshake if configured (once the client's first record
// has arrived), then the protocol. Over TLS the protocol ALPN chose is the one spoken; otherwise
// a look at the first bytes tells an HTTP/2 client (it opens with the connection preface) from an
// HTTP/1.1 one. The bytes read stay in the buffer handed to the session. A plain HTTP request
// on the TLS port is answered in the clear with where to go instead.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/connection.hpp"
#include "net/http_date.hpp"
#include "net/request_text.hpp"
#include "support/text.hpp"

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

// Reads what a TLS client sends first up to the end of its first record, so that the TLS
// stream starts with the whole ClientHello (or as much of one as the record holds). The buffer
// grows only with the bytes that have arrived. Bytes that do not start a handshake record, or a
// record longer than TLS allows, are left for OpenSSL to refuse. False when the peer went away
// or the deadline passed first.
asio::awaitable<bool> read_first_record(tcp::socket& socket, beast::flat_buffer& buffer) {
  constexpr std::size_t kHeader = 5;
  constexpr std::uint8_t kHandshake = 22;
  constexpr std::size_t kLongestRecord = 16384 + 2048;
  for (;;) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.data().data());
    std::size_t need = kHeader;
    if (buffer.size() > 0 && bytes[0] != kHandshake) co_return true;
    if (buffer.size() >= kHeader) {
      const std::size_t length = (std::size_t{bytes[3]} << 8) | bytes[4];
      if (length > kLongestRecord) co_return true;
      need += length;
      if (buffer.size() >= need) co_return true;
    }
    auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(use_awaitable));
    if (wait_ec) co_return false;
    boost::system::error_code ec;
    const std::size_t ready = socket.available(ec);
    if (ec) co_return false;
    // Nothing available after a wake-up is the peer's end: the read reports it.
    const std::size_t take = std::clamp<std::size_t>(ready, 1, need - buffer.size());
    auto [read_ec, got] = co_await socket.async_read_some(buffer.prepare(take), asio::as_tuple(use_awaitable));
    if (read_ec) co_return false;
    buffer.commit(got);
  }
}

// Whether what a TLS client sent first is a request line instead: every method starts with a
// letter, every TLS record with a content type of 20 to 24 (or, for an SSL 2 hello, 0x80).
bool starts_plain_request(const beast::flat_buffer& first) {
  if (first.size() == 0) return false;
  const char c = *static_cast<const char*>(first.data().data());
  return c >= 'A' && c <= 'Z';
}

// The value of the one Host field of a raw request head; nothing when there is none, more than
// one, or one that is no host[:port].
std::optional<std::string> host_of(std::string_view head) {
  std::optional<std::string> host;
  bool seen = false;
  for (auto at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
    const auto start = at + 2;
    const auto end = head.find("\r\n", start);
    const auto line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && support::ascii_iequals(line.substr(0, colon), "host")) {
      if (seen) return std::nullopt;
      seen = true;
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (!value.empty() && valid_host_field(value)) host = std::string(value);
    }
    at = end;
  }
  return host;
}

// Where a plain request is sent: the configured https:// address, else the origin it asked for
// with https://, else the address it reached.
std::string https_address_for(std::string_view head, const ConnectionContext& cx, tcp::socket& socket) {
  if (cx.https_address) return *cx.https_address;
  if (auto host = host_of(head)) return "https://" + *host + "/";
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return "https://";
  const std::string ip = peer_ip_text(local.address());
  const bool v6 = ip.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(local.port()) + "/";
}

// Answers a plain HTTP request on the TLS port in the clear, 400 with the https:// address to
// use, as a client that was sent the old http:// address would otherwise see only a reset. Its
// head is read within the head's size, under the deadline already running; what follows it is
// read and dropped until the client closes, so that the close does not reset the answer away.
asio::awaitable<void> answer_plain_request(tcp::socket& socket, beast::flat_buffer& first,
                                           const ConnectionContext& cx) {
  const std::size_t head_bytes = cx.limits->requests.head_bytes;
  for (;;) {
    const std::string_view have(static_cast<const char*>(first.data().data()), first.size());
    if (have.find("\r\n\r\n") != std::string_view::npos || first.size() >= head_bytes) break;
    auto [ec, got] = co_await socket.async_read_some(
        first.prepare(std::min<std::size_t>(4096, head_bytes - first.size())), asio::as_tuple(use_awaitable));
    if (ec) co_return;
    first.commit(got);
  }
  const std::string_view head(static_cast<const char*>(first.data().data()), first.size());
  const std::string text = "此端口只接受 HTTPS，请改用 " + https_address_for(head, cx, socket) + "\n";
  std::string reply = "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: ";
  reply += std::to_string(text.size());
  reply += "\r\nconnection: close\r\ndate: ";
  reply += http_date_now();
  reply += "\r\n\r\n";
  reply += text;
  first = beast::flat_buffer();
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(use_awaitable));
  if (write_ec) co_return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
    if (ec) break;
  }
}

template <class Stream>
asio::awaitable<void> serve_stream(Stream& stream, ConnectionContext& cx, bool http2) {
  beast::flat_buffer buffer;
  buffer.max_size(cx.limits->requests.head_bytes);
  auto protocol = Protocol::http1;
  if (auto chosen = negotiated(stream)) {
    protocol = *chosen;
    if (cx.tracker->stopping) protocol = Protocol::none;
  } else if (http2) {
    Deadline deadline(lowest(stream));
    deadline.arm(cx.limits->deadlines.detect);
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
  const auto& deadlines = cx.limits->deadlines;
  // Before the first request the connection is idle: a graceful stop simply ends it.
  auto cancel_io = [](tcp::socket* s) {
    return [s] {
      boost::system::error_code ignored;
      s->cancel(ignored);
    };
  };
  tracker.socket = &socket;
  tracker.on_stop = cancel_io(&socket);
  if (tls_context) {
    // The TLS stream and OpenSSL's state (about 110 KB) are set up only once the client's first
    // record is here: until then the connection holds that record's bytes and no more.
    const auto handshake_due = std::chrono::steady_clock::now() + deadlines.handshake;
    beast::flat_buffer hello;
    bool have_hello = false;
    if (!tracker.stopping) {
      Deadline deadline(socket);
      deadline.arm(deadlines.handshake);
      have_hello = co_await read_first_record(socket, hello);
      if (have_hello && !tracker.stopping && starts_plain_request(hello)) {
        co_await answer_plain_request(socket, hello, cx);
        have_hello = false;
      }
      deadline.disarm();
    }
    std::optional<TlsStream> stream;
    if (have_hello && !tracker.stopping) {
      stream.emplace(std::move(socket), *tls_context);
      tracker.socket = &stream->next_layer();
      tracker.on_stop = cancel_io(tracker.socket);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(handshake_due - std::chrono::steady_clock::now());
      Deadline deadline(stream->next_layer());
      deadline.arm(std::max(left, std::chrono::milliseconds(1)));
      auto [ec, used] =
          co_await stream->async_handshake(ssl::stream_base::server, hello.data(), asio::as_tuple(use_awaitable));
      deadline.disarm();
      hello = beast::flat_buffer();
      tracker.handshake_done();
      if (!ec && !tracker.stopping) co_await serve_stream(*stream, cx, http2);
    }
    tracker.handshake_done();
    tracker.on_stop = nullptr;
    boost::system::error_code ignored;
    tracker.socket->close(ignored);
    tracker.socket = nullptr;
  } else {
    if (!tracker.stopping) co_await serve_stream(socket, cx, http2);
    tracker.on_stop = nullptr;
    tracker.socket = nullptr;
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}

}  // namespace korvel::net::detail
