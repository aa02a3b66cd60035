#pragma once
// An HTTP/2 response on its way out: the header list submitted for a handler's response, and
// the bytes of one write to the peer, in which a response's DATA payload is not copied but
// sent from the response's own body. Internal to the net module.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.hpp"

namespace korvel::net::detail {

struct H2Stream;

struct ResponseHeaderList {
  std::vector<std::pair<std::string, std::string>> fields;  // ":status" first
  bool with_body = false;                                   // whether DATA frames follow the HEADERS
};

// The fields of `res` as HTTP/2 sends them: ":status", the handler's fields in lower case
// without those that describe a connection or that the server sets, "date" of the current
// second, and "content-length" as the shared framing rules say. Takes the values out of `res`.
ResponseHeaderList response_header_list(Response& res, bool head_request);

// The bytes of one write. The frames nghttp2 serialises are copied in (they are small, and its
// buffer is reused at its next call), and so is the payload of a small body, so that the usual
// response goes out as one buffer; the payload of a larger body is referred to where it lies,
// and the stream that owns that body is kept until the write is done, since nghttp2 may close
// the stream as soon as its last frame is framed.
class OutBatch {
 public:
  // Bodies up to this size are copied, as the HTTP/1.1 response queue does.
  static constexpr std::size_t kCopyLimit = 16 * 1024;

  void copy(const void* data, std::size_t n);
  void refer(std::shared_ptr<const H2Stream> owner, std::string_view part);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes in order, for one gathered write; valid until the next change.
  std::span<const boost::asio::const_buffer> buffers();
  void clear();

 private:
  struct Piece {
    const char* referred;  // null: copied_[at, at + n)
    std::size_t at;
    std::size_t n;
  };
  std::vector<char> copied_;
  std::vector<Piece> pieces_;
  std::vector<std::shared_ptr<const H2Stream>> owners_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::size_t size_ = 0;
};

}  // namespace korvel::net::detail
