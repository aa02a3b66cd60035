#pragma once
// HTTP/1.1 responses as bytes: each head written straight into the connection's output text,
// and the queue of responses that go out in one write when a client sends several requests
// without waiting. Internal to the net module; kept apart so it can be tested without sockets.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace korvel::net::detail {

struct ResponseFraming {
  bool head_request = false;  // the request was HEAD: the body stays behind
  unsigned version = 11;      // the request's, as 10 * major + minor
  bool keep_alive = true;     // whether the connection stays open after this response
  std::string_view date;      // the Date field's value; empty: the current second's
};

// Appends the status line and the header section. The handler's framing fields
// (content-length, transfer-encoding, connection) and any date give way to the server's own:
// "Date" of the current second, "Connection" as keep-alive and version ask, "Content-Length"
// of the body (for HEAD the length the handler gave, else that of the body it would send; none
// for 1xx, 204 and 304). Fields of one name go out together where the first of them stood. A
// status above 999 throws std::invalid_argument.
void append_response_head(std::string& out, const Response& res, const ResponseFraming& framing);

// Whether the response's body goes out after its head.
bool sends_body(const Response& res, const ResponseFraming& framing);

// Responses waiting to be written, in order. Heads and small bodies are copied into one text
// kept for the connection (so the usual response is one buffer and one write without an
// allocation); larger bodies are moved in and sent from where they lie.
class ResponseQueue {
 public:
  static constexpr std::size_t kCopyLimit = 16 * 1024;
  // Text capacity kept between writes; beyond it the text is given back after a write.
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

  void push(Response res, const ResponseFraming& framing);
  bool empty() const { return text_.empty() && moved_.empty(); }
  std::size_t count() const { return count_; }
  std::size_t bytes() const { return text_.size() + moved_bytes_; }

  // The waiting bytes in order, for one gathered write; the span stays valid until the next
  // push or clear and may be advanced in place as bytes are written.
  std::span<boost::asio::const_buffer> buffers();
  void clear();

 private:
  struct Moved {
    std::size_t at;  // goes after text_[0, at)
    std::string body;
    std::shared_ptr<void> hold;  // the response's, until the body is written
  };
  std::string text_;
  std::vector<Moved> moved_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::size_t moved_bytes_ = 0;
  std::size_t count_ = 0;
};

// Whether `bytes` (what is buffered after a request) holds a whole request head, so that the
// next request can be served without waiting for the client. Empty lines before it, which the
// session skips, are no head.
bool holds_whole_head(std::string_view bytes);

}  // namespace korvel::net::detail
