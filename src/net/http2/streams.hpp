#pragma once
// The streams of one HTTP/2 session and the inbox each request's body lands in. nghttp2 closing
// a stream only takes it out of the table and marks it closed: the coroutines that serve it
// share its state and see the mark at their next wake. Internal to the net module.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "net/http2/headers.hpp"

namespace korvel::net::detail {

// Wakes one coroutine waiting on the same executor; the waiter re-checks its condition.
struct Wakeup {
  explicit Wakeup(const boost::asio::any_io_executor& ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
  void notify() { timer.cancel(); }
  boost::asio::awaitable<void> wait(
      boost::asio::steady_timer::time_point until = boost::asio::steady_timer::time_point::max()) {
    timer.expires_at(until);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  boost::asio::steady_timer timer;
};

// Where a request's DATA lands: straight in the one buffer that the handler's body read returns,
// as the HTTP/1.1 reader parses into its body. Received bytes count against the flow-control
// windows until they are given back; each step says how many the session may give back now.
// Before the handler reads, the body may thus come only as far as the windows reach, and an
// upload waits for its reader instead of piling up in memory.
class BodyInbox {
 public:
  // DATA payload of the stream arrived.
  std::size_t arrive(const char* data, std::size_t n);
  // The handler begins to read, at most `limit` bytes, `announced` by the content-length if
  // any: the buffer takes the announced size once (not a chain of doublings). Throws
  // BodyTooLarge when the body is already known to be longer.
  std::size_t start_reading(std::size_t limit, std::optional<std::uint64_t> announced);
  // The read ended, done or not; what comes later is held back, unread, until `drop_rest`.
  void stop_reading() { reading_ = false; }
  // Nobody will read the body any more (the response is out, or the stream was refused): what
  // is held and whatever still comes is dropped.
  std::size_t drop_rest();

  bool overflowed() const { return overflowed_; }  // the body went past the reader's limit
  bool dropping() const { return dropping_; }
  std::size_t landed() const { return body_.size(); }
  std::size_t discarded() const { return discarded_; }
  std::string take() { return std::move(body_); }

 private:
  std::string body_;
  std::size_t limit_ = 0;
  std::size_t held_ = 0;  // received and not given back
  std::size_t discarded_ = 0;
  bool started_ = false;
  bool reading_ = false;
  bool overflowed_ = false;
  bool dropping_ = false;
};

struct H2Stream {
  H2Stream(std::int32_t stream_id, const boost::asio::any_io_executor& ex) : id(stream_id), wake(ex) {}

  std::int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  RequestHeaderRules rules;
  bool refused = false;  // reset for breaking the header or length rules; no handler runs
  // The status the session answers itself, for a head past a limit: at once, when it is the
  // request's head (no handler runs), or in place of the handler's answer, for its trailers.
  std::optional<unsigned> refusal;
  std::uint64_t data_received = 0;
  BodyInbox inbox;
  bool remote_closed = false;  // END_STREAM received
  bool closed = false;         // the stream is gone from the session
  bool body_used = false;
  bool response_done = false;  // END_STREAM of the response has been sent
  bool body_stalled = false;   // the handler gave up on a body that stopped coming
  bool reset_sent = false;
  Response response;
  std::size_t sent = 0;         // response body bytes nghttp2 has framed
  std::size_t payload_out = 0;  // of those, the bytes put into writes
  Wakeup wake;
  std::shared_ptr<boost::asio::cancellation_signal> cancel;  // while the handler runs
  bool counted = false;                                      // holds a place among the handlers of all connections
};

// The streams nghttp2 holds open, by id.
class StreamTable {
 public:
  H2Stream& open(std::int32_t id, const boost::asio::any_io_executor& ex);
  H2Stream* find(std::int32_t id) const;
  std::shared_ptr<H2Stream> share(std::int32_t id) const;
  // Takes the stream out of the table and marks it closed; null when it was not there.
  std::shared_ptr<H2Stream> close(std::int32_t id);
  bool empty() const { return streams_.empty(); }
  // Response body bytes the streams hold that have not gone into frames yet.
  std::size_t held_response_bytes() const;

  auto begin() const { return streams_.begin(); }
  auto end() const { return streams_.end(); }

 private:
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
};

}  // namespace korvel::net::detail
