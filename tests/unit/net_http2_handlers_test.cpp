// The HTTP/2 handler queue without a session: streams start in arrival order within the
// connection's bound, the bound of all connections (past it a stream is refused) and the
// response bytes the peer leaves untaken; a closed stream's handler is cancelled once the read
// is done.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/http2/handlers.hpp"

namespace korvel::net::detail {
namespace {

namespace asio = boost::asio;

support::Limits::Http2 bounds(std::size_t per_connection, std::size_t in_total, std::size_t response_bytes) {
  support::Limits::Http2 limits;
  limits.handlers_per_connection = per_connection;
  limits.handlers_in_total = in_total;
  limits.response_bytes = response_bytes;
  return limits;
}

struct Fixture {
  explicit Fixture(support::Limits::Http2 l) : limits(l), queue(limits, in_total) {}

  std::shared_ptr<H2Stream> open(std::int32_t id) {
    streams.open(id, io.get_executor());
    return streams.share(id);
  }
  // Streams whose heads came in one read.
  void arrive(const std::vector<std::int32_t>& ids) {
    for (auto id : ids) queue.arrived(open(id));
    queue.read_done();
  }
  // The ids that start now, refused ones negated, until none may.
  std::vector<std::int32_t> starts() {
    std::vector<std::int32_t> ids;
    for (;;) {
      auto turn = queue.next(streams);
      if (!turn.stream) return ids;
      ids.push_back(turn.refused ? -turn.stream->id : turn.stream->id);
    }
  }
  void finish(std::int32_t id) {
    for (const auto& st : queue.running()) {
      if (st->id == id) {
        queue.finished(st);
        return;
      }
    }
    ADD_FAILURE() << "stream " << id << " does not run";
  }

  asio::io_context io;
  support::Limits::Http2 limits;
  std::atomic<std::size_t> in_total{0};
  StreamTable streams;
  HandlerQueue queue;
};

using Ids = std::vector<std::int32_t>;

TEST(NetHttp2Handlers, StartInArrivalOrderWithinTheConnectionsBound) {
  Fixture f(bounds(2, 100, 1 << 20));
  f.queue.arrived(f.open(1));
  EXPECT_EQ(f.starts(), Ids{}) << "an arrival waits for the end of the read";
  f.queue.arrived(f.open(3));
  f.queue.read_done();
  f.arrive({5, 7});
  EXPECT_EQ(f.starts(), (Ids{1, 3}));
  EXPECT_FALSE(f.queue.idle());
  f.finish(3);
  EXPECT_EQ(f.starts(), Ids{5});
  f.streams.close(7);  // reset while it waited: it never runs
  f.finish(1);
  f.finish(5);
  EXPECT_EQ(f.starts(), Ids{});
  EXPECT_TRUE(f.queue.idle());
  EXPECT_EQ(f.in_total, 0u);
}

// Answers the peer leaves untaken hold further handlers back, not the answers themselves.
TEST(NetHttp2Handlers, ResponseBytesTheRemoteHasNotTakenHoldBackFurtherHandlers) {
  Fixture f(bounds(10, 100, 1000));
  f.arrive({1, 3, 5});
  auto first = f.streams.share(1);
  first->response.body = std::string(1000, 'x');  // at the bound: still room
  EXPECT_EQ(f.starts(), (Ids{1, 3, 5}));
  f.arrive({7, 9});
  first->response.body.push_back('x');  // past it
  EXPECT_EQ(f.starts(), Ids{});
  first->sent = 1;  // the peer took a byte
  EXPECT_EQ(f.starts(), (Ids{7, 9}));
}

// Each connection holds a place per handler among all connections'; past their bound a stream
// is refused and holds none.
TEST(NetHttp2Handlers, PastTheBoundOfAllConnectionsAStreamIsRefused) {
  const auto limits = bounds(10, 2, 1 << 20);
  asio::io_context io;
  std::atomic<std::size_t> in_total{0};
  StreamTable streams_a, streams_b;
  HandlerQueue a(limits, in_total), b(limits, in_total);
  auto arrive = [&](HandlerQueue& q, StreamTable& table, std::int32_t id) {
    table.open(id, io.get_executor());
    q.arrived(table.share(id));
    q.read_done();
    return q.next(table);
  };
  auto a1 = arrive(a, streams_a, 1);
  EXPECT_TRUE(a1.stream && !a1.refused);
  auto b1 = arrive(b, streams_b, 1);
  EXPECT_TRUE(b1.stream && !b1.refused);
  EXPECT_EQ(in_total, 2u);
  auto b3 = arrive(b, streams_b, 3);
  ASSERT_TRUE(b3.stream);
  EXPECT_TRUE(b3.refused);
  EXPECT_FALSE(b3.stream->counted);
  EXPECT_EQ(in_total, 2u);
  EXPECT_EQ(b.running().size(), 1u);
  a.finished(a1.stream);
  EXPECT_EQ(in_total, 1u);
  auto b5 = arrive(b, streams_b, 5);
  EXPECT_TRUE(b5.stream && !b5.refused);
  b.finished(b1.stream);
  b.finished(b5.stream);
  EXPECT_EQ(in_total, 0u);
  EXPECT_TRUE(a.idle());
  EXPECT_TRUE(b.idle());
}

// A handler whose stream closed before its response was complete is cancelled, but only once
// nghttp2's read is done; one whose response is out is left to end.
TEST(NetHttp2Handlers, CancellationsWaitForTheEndOfTheRead) {
  Fixture f(bounds(10, 100, 1 << 20));
  f.arrive({1, 3, 5});
  ASSERT_EQ(f.starts(), (Ids{1, 3, 5}));
  std::vector<std::int32_t> cancelled;
  for (const auto& st : f.queue.running()) {
    st->cancel = std::make_shared<asio::cancellation_signal>();
    st->cancel->slot().assign([&cancelled, id = st->id](asio::cancellation_type) { cancelled.push_back(id); });
  }
  f.streams.share(3)->response_done = true;
  for (std::int32_t id : {1, 3}) f.queue.closed(*f.streams.close(id));
  EXPECT_EQ(cancelled, Ids{});
  f.queue.read_done();
  EXPECT_EQ(cancelled, Ids{1});
  f.queue.read_done();
  EXPECT_EQ(cancelled, Ids{1}) << "a cancellation is emitted once";
  f.queue.cancel_running();
  EXPECT_EQ(cancelled, (Ids{1, 1, 3, 5}));
}

}  // namespace
}  // namespace korvel::net::detail
