#pragma once
// The request streams of an HTTP/2 session on their way to a handler, and the handlers that run.
// A client may open many streams at once, and each would run its handler at once: the queue
// lets them start in arrival order while the session's bounds hold, so that a connection runs
// at most `http2.handlers_per_connection` handlers, all connections together at most
// `http2.handlers_in_total` (a stream past that is refused), and no further handler starts
// while the peer leaves more than `http2.response_bytes` of answers untaken (the backpressure
// on a peer that does not read). It also holds the cancellations of handlers whose stream
// closed: nghttp2's callbacks only record them, and they are emitted once its read is done,
// since a cancelled handler may run some of its unwinding at once. It decides; the session
// spawns the handlers and resets the refused streams. Internal to the net module.
#include <boost/asio/cancellation_signal.hpp>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "net/http2/streams.hpp"
#include "support/limits.hpp"

namespace korvel::net::detail {

class HandlerQueue {
 public:
  // The handlers of every HTTP/2 connection of the process, against `http2.handlers_in_total`.
  static std::atomic<std::size_t>& handlers_in_total();

  explicit HandlerQueue(const support::Limits::Http2& limits, std::atomic<std::size_t>& in_total = handlers_in_total());
  HandlerQueue(const HandlerQueue&) = delete;
  HandlerQueue& operator=(const HandlerQueue&) = delete;

  // ---- while nghttp2 reads
  // The stream's request head is complete; it waits from the end of the read on.
  void arrived(std::shared_ptr<H2Stream> st);
  // The stream closed: a handler still answering it is cancelled at the end of the read.
  void closed(const H2Stream& st);
  // The read is done: the handlers of closed streams are cancelled, the arrivals wait.
  void read_done();

  // ---- the handlers
  // What may start now: the oldest waiting stream, if the bounds allow, passing over those
  // closed while they waited. A stream `refused` holds no place and is to be reset.
  struct Turn {
    std::shared_ptr<H2Stream> stream;  // null: none may start now
    bool refused = false;
  };
  Turn next(const StreamTable& streams);
  // The stream's handler has ended, however; its place is free.
  void finished(const std::shared_ptr<H2Stream>& st);
  // Cancels every handler that runs.
  void cancel_running();

  const std::vector<std::shared_ptr<H2Stream>>& running() const { return running_; }
  // Neither running nor waiting handlers.
  bool idle() const { return running_.empty() && waiting_.empty(); }

 private:
  const support::Limits::Http2& limits_;
  std::atomic<std::size_t>& in_total_;
  std::vector<std::shared_ptr<H2Stream>> arrived_;
  std::deque<std::shared_ptr<H2Stream>> waiting_;
  std::vector<std::shared_ptr<H2Stream>> running_;
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> to_cancel_;
};

}  // namespace korvel::net::detail
