// The stream table, the body inbox, and the handler's read of a request body from the inbox.
#include "net/http2/streams.hpp"

#include <algorithm>
#include <utility>

#include "net/http2/core.hpp"
#include "support/decimal.hpp"

namespace korvel::net::detail {

// Returns how many of the n bytes the session may give back to the flow-control windows now; 0
// leaves them counted in held_ until start_reading or drop_rest returns them.
std::size_t BodyInbox::arrive(const char* data, std::size_t n) {
  // After drop_rest every byte is counted as discarded and given back at once.
  if (dropping_) {
    discarded_ += n;
    return n;
  }
  // Example: limit 100 with 90 landed; a 20-byte chunk makes 110, so the reader fails before
  // anything is appended.
  if (reading_ && body_.size() + n > limit_) {
    // The reader fails; the bytes are not kept, and with the rest they wait for `drop_rest`.
    overflowed_ = true;
    reading_ = false;
  }
  // Once a read has started and ended (done or overflowed), later bytes are only counted, never
  // stored.
  if (!reading_ && started_) {
    held_ += n;
    return 0;
  }
  // Bytes that come before any read are kept but held, so the peer sends only as far as the
  // windows reach.
  body_.append(data, n);
  if (reading_) return n;
  held_ += n;
  return 0;
}

std::size_t BodyInbox::start_reading(std::size_t limit, std::optional<std::uint64_t> announced) {
  started_ = true;
  // Bytes already landed are checked too, since they came before any limit was known.
  if ((announced && *announced > limit) || body_.size() > limit) throw BodyTooLarge();
  if (announced && *announced > body_.capacity()) body_.reserve(*announced);
  limit_ = limit;
  reading_ = true;
  // Held bytes go back to the caller to give back, and the count restarts at zero.
  return std::exchange(held_, 0);
}

std::size_t BodyInbox::drop_rest() {
  dropping_ = true;
  reading_ = false;
  // Swapping with an empty string releases the buffer's memory, which clear would keep.
  std::string().swap(body_);
  discarded_ += held_;
  return std::exchange(held_, 0);
}

H2Stream& StreamTable::open(std::int32_t id, const boost::asio::any_io_executor& ex) {
  auto& slot = streams_[id];
  slot = std::make_shared<H2Stream>(id, ex);
  return *slot;
}

H2Stream* StreamTable::find(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<H2Stream> StreamTable::share(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// The pointer is moved out before the erase, so the stream outlives its table entry for the caller
// and for sharing coroutines.
std::shared_ptr<H2Stream> StreamTable::close(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  auto st = std::move(it->second);
  streams_.erase(it);
  st->closed = true;
  return st;
}

std::size_t StreamTable::held_response_bytes() const {
  std::size_t held = 0;
  for (const auto& [id, st] : streams_) held += st->response.body.size() - st->sent;
  return held;
}

Http2Body::Http2Body(std::shared_ptr<Http2Core> session, std::shared_ptr<H2Stream> st)
    : session_(std::move(session)), st_(std::move(st)) {}

boost::asio::awaitable<std::string> Http2Body::read_all(std::size_t limit, BodyPace pace) {
  if (!active_) throw BodyError("request is no longer being served");
  co_return co_await session_->read_body(*st_, limit, pace);
}

boost::asio::awaitable<std::string> Http2Core::read_body(H2Stream& st, std::size_t limit, BodyPace pace) {
  // Set before any check, so a body can be read once even if that read failed.
  if (st.body_used) throw BodyError("request body already read");
  st.body_used = true;
  std::optional<std::uint64_t> announced;
  // A content-length that does not parse counts as not announced.
  if (auto* length = st.request.header("content-length")) announced = support::parse_unsigned_decimal(*length);
  // What came before the read waited in the windows; given back now, the rest can come.
  if (const std::size_t held = st.inbox.start_reading(limit, announced)) {
    if (!closing_.over()) give_back(st.id, held);
    writer_wake_.notify();
  }
  // On every exit, including a throw, later bytes are held back instead of appended.
  struct StopReading {
    BodyInbox& inbox;
    ~StopReading() { inbox.stop_reading(); }
  } stop_reading{st.inbox};
  using Clock = boost::asio::steady_timer::clock_type;
  const auto start = Clock::now();
  const auto never = Clock::time_point::max();
  const auto total_end = pace.total.count() > 0 ? start + pace.total : never;
  auto stall_end = pace.stall.count() > 0 ? start + pace.stall : never;
  // The stall deadline restarts only when landed bytes grow: with a 5s stall and bytes at 3s, it
  // ends at 8s.
  std::size_t seen = st.inbox.landed();
  for (;;) {
    // Checked first, so an overflow fails even when END_STREAM has also arrived.
    if (st.inbox.overflowed()) throw BodyTooLarge();
    if (st.inbox.landed() != seen) {
      seen = st.inbox.landed();
      if (pace.stall.count() > 0) stall_end = Clock::now() + pace.stall;
    }
    if (st.refusal) throw BodyError("request trailer section too large");
    if (st.remote_closed) co_return st.inbox.take();
    if (st.closed || closing_.over()) throw BodyError("request stream ended before its body");
    const auto until = std::min(stall_end, total_end);
    if (until != never && Clock::now() >= until) {
      // Reset once the response is out: the client need not send the rest.
      st.body_stalled = true;
      throw BodyStalled();
    }
    // Wakes at the nearer deadline or on notify; the loop then re-checks everything.
    co_await st.wake.wait(until);
  }
}

}  // namespace korvel::net::detail
