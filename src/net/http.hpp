#pragma once
// The values the network layer hands to the layer above and takes back: one request in, one
// response out. No parser or socket type shows here, so the API and the setup server compile
// against this header alone.
//
// What the server guarantees about these values:
// - Header names are lower-case; values are as received. HTTP/2 pseudo-headers are not in
//   `headers`; their content is in `method`, `target` and `authority`. Several HTTP/2 `cookie`
//   fields are joined into one `cookie` header with "; ", as an HTTP/1.1 client would send it.
//   HTTP/2 requests carry no `host` header unless the client sent one; `authority` holds the
//   `:authority` value.
// - `target` is the origin-form path and query as received. An absolute-form target
//   ("http://host/p?q") is reduced to "/p?q" and its authority goes to `authority`. Authority
//   form (CONNECT) and "*" are kept as received.
// - Request heads are limited to the server's `requests.head_bytes` (64 KiB: HTTP/1.1 head,
//   HTTP/2 header list); larger heads are refused before a handler sees them. There is no body limit but the one given to `read_body`.
// - HEAD: the response goes out without a body. Its content-length is the length of the body
//   the handler gave (what the GET would send; 0 for none), unless the handler set a
//   content-length header itself, which is kept as given. 204 and 304 carry none.
// - A body the handler leaves unread is never parsed as a further request: on HTTP/1.1 the
//   connection is closed after the response (after dropping what the client still sends, until
//   it pauses for `http1.linger_idle` or for `http1.linger_total` at most), on HTTP/2 the rest of the stream is dropped, and the stream reset beyond
//   `http2.discard_bytes` (16 MiB).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/failure.hpp"

namespace korvel::net {

struct Header {
  std::string name;  // lower-case
  std::string value;
};

// The body is longer than the limit given to `read_body`.
class BodyTooLarge : public support::Failure {
 public:
  BodyTooLarge() : support::Failure("request body too large") {}
};

// The body could not be read to its end (connection broken, stream reset, malformed framing).
class BodyError : public support::Failure {
 public:
  explicit BodyError(std::string what) : support::Failure(std::move(what)) {}
};

// The body did not arrive at the pace its reader asked for (see BodyPace).
class BodyStalled : public BodyError {
 public:
  BodyStalled() : BodyError("request body stalled") {}
};

// How long a body read may wait for its peer; zero leaves that bound out.
struct BodyPace {
  std::chrono::milliseconds stall{0};  // with no byte arriving
  std::chrono::milliseconds total{0};  // for the whole body, from the start of the read
};

// Where a request's body bytes come from; one per request, owned by the connection's session.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<std::string> read_all(std::size_t limit, BodyPace pace) = 0;
};

struct Request {
  std::string method;                    // as received, case kept
  std::string target;                    // see above
  std::vector<Header> headers;           // arrival order
  std::optional<std::string> authority;  // HTTP/2 :authority, or from an absolute-form target
  std::optional<std::string> peer_ip;    // peer IP without port or zone; nullopt when none
  bool http2 = false;
  bool tls = false;
  // Set by the server when the handler has run past the server's request limit, just before
  // it cancels the handler; the handler's answer to a cancellation is then still sent.
  bool timed_out = false;

  // The first header of that name (name given in lower case), or nullptr.
  const std::string* header(std::string_view lower_name) const;

  // target_path of `target`, worked out on the first call; set `target` before.
  const std::string& path() const;

  // Reads the whole body, at most `limit` bytes (exactly `limit` is accepted). Throws
  // BodyTooLarge beyond the limit, BodyStalled when it comes slower than `pace` allows, and
  // BodyError when the body cannot be read. Call it at most once, and only while the handler
  // that received this request is running. A request without a body source (built by hand,
  // e.g. in tests) reads as `body_text`.
  boost::asio::awaitable<std::string> read_body(std::size_t limit, BodyPace pace = {});

  std::shared_ptr<BodySource> body;  // set by the server
  std::string body_text;             // the body of a hand-built request

  // The handler tells the server whether the request now only waits for room (memory, a
  // permit) and holds nothing being served: when connections run short, a connection whose
  // requests all wait gives way before one that is being served. Nothing on a hand-built request.
  void set_waiting(bool waiting);
  std::function<void(bool)> on_waiting;  // set by the server while the handler runs

 private:
  mutable std::optional<std::string> path_;
  bool waiting_ = false;
};

// The path of a target without its query ("/" when empty, "" for an authority-form target).
std::string target_path(std::string_view target);

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // sent in this order; names any case
  std::string body;
  // Whatever the handler needs kept until the body has been written or the connection is gone
  // (a reservation of the memory the body takes, say); the server only keeps it, then drops it.
  std::shared_ptr<void> hold;
};

// Called once per request, each call in a coroutine of its own; HTTP/2 streams of one
// connection run concurrently. An exception escaping the handler is answered with a bare 500.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace korvel::net
