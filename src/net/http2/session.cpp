// HTTP/2 on one stream: the session loop. One coroutine reads and feeds nghttp2, another drains
// it and writes, and these two are the session's only I/O; everything nghttp2 decides happens
// in the state machine around it (http2/core.hpp).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "net/connection.hpp"
#include "net/http2/core.hpp"

namespace korvel::net::detail {

namespace beast = boost::beast;
using asio::use_awaitable;

namespace {

// What one write carries at most, beyond the frame that crosses it.
constexpr std::size_t kWriteBatch = 64 * 1024;

}  // namespace

template <class Stream>
class Http2Session final : public Http2Core {
 public:
  Http2Session(Stream& stream, ConnectionContext& cx) : Http2Core(cx), stream_(stream) {}

  asio::awaitable<void> run(beast::flat_buffer& buffer) {
    if (!start()) co_return;
    auto self = std::static_pointer_cast<Http2Session>(shared_from_this());
    auto& tracker = *cx_.tracker;
    tracker.on_stop = [this, self] { begin_goaway(); };
    tracker.on_force = [this, self] {
      end_streams();
      cancel_handlers();
      writer_wake_.notify();
    };
    if (tracker.stopping) begin_goaway();
    feed(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    reader_running_ = true;
    asio::co_spawn(ex_, read_loop(self), asio::detached);
    co_await write_loop();
    end_streams();
    // Nobody will read what the handlers still running would answer.
    cancel_handlers();
    boost::system::error_code ignored;
    lowest(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    if (reader_running_) {
      // A close with unread bytes resets the connection, and the peer may lose our last frames
      // (a GOAWAY saying why) under it: take what it still sends for a moment.
      Deadline linger(lowest(stream_));
      linger.arm(limits_.http2.close_linger);
      while (reader_running_) co_await idle_wake_.wait();
      linger.disarm();
    }
    lowest(stream_).cancel(ignored);
    // The handlers and the reader refer to this session and the stream; the connection ends
    // only after them.
    while (reader_running_ || !handlers_.running().empty()) co_await idle_wake_.wait();
    tracker.on_stop = nullptr;
    tracker.on_force = nullptr;
    lowest(stream_).close(ignored);
  }

 private:
  asio::awaitable<void> read_loop(std::shared_ptr<Http2Session> /*keeps the session alive*/) {
    std::vector<std::uint8_t> chunk(16 * 1024);
    std::size_t dropped = 0;
    while (dropped < limits_.http2.close_linger_bytes) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
      if (ec) {
        closing_.peer_left();
        break;
      }
      // Once the session is over, what still comes is only taken so that the close is clean.
      if (!closing_.reads_frames()) {
        dropped += n;
        writer_wake_.notify();
        continue;
      }
      feed(chunk.data(), n);
    }
    reader_running_ = false;
    writer_wake_.notify();
    idle_wake_.notify();
  }

  asio::awaitable<void> write_loop() {
    OutBatch out;
    Deadline write_deadline(lowest(stream_));
    Deadline quiet_deadline(lowest(stream_));
    Quiet quiet = Quiet::active;
    // A peer cut off because it took nothing for the write deadline: the kernel drops what it
    // holds for it at once.
    struct ResetWhenStalled {
      Deadline& write;
      Deadline& quiet;
      const Quiet& state;
      tcp::socket& socket;
      ~ResetWhenStalled() {
        if (write.expired() || (quiet.expired() && state == Quiet::stalled)) reset_connection(socket);
      }
    } reset_when_stalled{write_deadline, quiet_deadline, quiet, lowest(stream_)};
    for (;;) {
      if (closing_.over()) co_return;
      // A quiet deadline that ran out ends the connection even while frames still wait to go.
      if (quiet_deadline.expired()) {
        co_await say_goaway(NGHTTP2_NO_ERROR);
        co_return;
      }
      out.clear();
      if (!drain(out, kWriteBatch)) {
        co_await say_goaway(NGHTTP2_INTERNAL_ERROR);
        co_return;
      }
      if (!out.empty()) {
        write_deadline.arm(limits_.deadlines.write_stall);
        auto [ec, n] = co_await asio::async_write(stream_, out.buffers(), asio::as_tuple(use_awaitable));
        write_deadline.disarm();
        if (ec) co_return;
        out.clear();      // the bodies it referred to may go now
        start_waiting();  // sent response bytes may leave room in the budget
        // Frames that are not response data (headers, resets) keep the writer busy but are no
        // progress on the responses the peer's window holds back.
        watch_quiet(quiet_deadline, quiet);
        continue;
      }
      if (closing_.failed()) {
        const std::uint32_t code = closing_.failure_code();
        co_await say_goaway(code);
        co_return;
      }
      if (closing_.peer_gone()) co_return;
      if (!wants_io()) co_return;
      watch_quiet(quiet_deadline, quiet);
      co_await writer_wake_.wait();
    }
  }

  // Before a close the server decides, the peer learns which streams were processed and why
  // (RFC 9113 6.8). Written past nghttp2, whose session may be unusable by now; the writer only
  // ever stops between whole frames, so this one lands on a frame boundary.
  asio::awaitable<void> say_goaway(std::uint32_t code) {
    if (!closing_.claim_goaway()) co_return;
    const std::uint32_t last = last_processed_stream();
    const std::array<std::uint8_t, 17> frame{0,
                                             0,
                                             8,
                                             NGHTTP2_GOAWAY,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             static_cast<std::uint8_t>(last >> 24 & 0x7f),
                                             static_cast<std::uint8_t>(last >> 16),
                                             static_cast<std::uint8_t>(last >> 8),
                                             static_cast<std::uint8_t>(last),
                                             static_cast<std::uint8_t>(code >> 24),
                                             static_cast<std::uint8_t>(code >> 16),
                                             static_cast<std::uint8_t>(code >> 8),
                                             static_cast<std::uint8_t>(code)};
    Deadline deadline(lowest(stream_));
    deadline.arm(std::min(limits_.deadlines.write_stall, limits_.http2.goaway_write));
    co_await asio::async_write(stream_, asio::buffer(frame), asio::as_tuple(use_awaitable));
    deadline.disarm();
  }

  enum class Quiet { active, idle, stalled };

  // With nothing to send: a connection without streams may stay so for the idle time; one whose
  // responses wait for the peer's window may wait that long without taking a byte.
  void watch_quiet(Deadline& deadline, Quiet& state) {
    Quiet now = Quiet::active;
    if (streams_.empty() && handlers_.idle()) {
      now = Quiet::idle;
    } else if (streams_.held_response_bytes() > 0) {
      now = Quiet::stalled;
    }
    if (now == state && !(now == Quiet::stalled && data_sent_)) return;
    data_sent_ = false;
    state = now;
    cx_.tracker->set_idle(now == Quiet::idle);
    if (now == Quiet::active) {
      deadline.disarm();
    } else {
      deadline.arm(now == Quiet::idle ? limits_.deadlines.idle : limits_.deadlines.write_stall);
    }
  }

  Stream& stream_;
};

template <class Stream>
asio::awaitable<void> run_http2(Stream& stream, beast::flat_buffer& buffer, ConnectionContext& cx) {
  auto session = std::make_shared<Http2Session<Stream>>(stream, cx);
  co_await session->run(buffer);
}

template asio::awaitable<void> run_http2<tcp::socket>(tcp::socket&, beast::flat_buffer&, ConnectionContext&);
template asio::awaitable<void> run_http2<TlsStream>(TlsStream&, beast::flat_buffer&, ConnectionContext&);

}  // namespace korvel::net::detail
