// What gives way at each of the listener's caps, driven step by step without sockets: trackers
// made on an executor that never runs stand for the connections.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/connection_registry.hpp"

namespace korvel::net::detail {
namespace {

namespace asio = boost::asio;

enum class Do {
  join,        // a plain connection from `peer` joins
  join_tls,    // a TLS one, its handshake under way
  join_proxy,  // one from the local reverse proxy
  ask,         // its first complete request has come
  shaken,      // its TLS handshake has ended
  idle_at,     // it waits for its peer with nothing under way, since `n`
  busy,        // a request of it is being served
  waits,       // its one request only waits for room
  room,        // the accept loop wants room for `n` waiting connections
  force_room,  // the same, below the cap (descriptors ran out)
  full,        // no place is left to reserve
  end,         // it has ended
  stop,        // the listener stops
};

struct Step {
  Do what;
  int conn = -1;
  std::size_t n = 0;
  std::string peer = "192.0.2.1";
  // What the step hands back: the connections to close (a join's, a call for room's, or a
  // stop's to tell); none when a call for room or a stop has nothing to wait for.
  std::optional<std::vector<int>> closed = std::vector<int>{};
  bool refused = false;  // a join: the new connection gave way itself
  bool last = false;     // an end: the last one during a stop
  bool wakes = false;    // the accept loop, waiting for room, is woken
  std::optional<HeldConnections> held = std::nullopt;
};

struct Case {
  std::string name;
  std::size_t cap;
  std::size_t per_source;
  std::size_t tls_handshakes;
  std::vector<Step> steps;
};

const std::vector<Case>& cases() {
  using Held = HeldConnections;
  static const std::vector<Case> all = {
      {"an address over its cap loses its oldest connection without a request, else the new one",
       10,
       2,
       100,
       {
           {.what = Do::join, .conn = 0},
           {.what = Do::join, .conn = 1},
           {.what = Do::ask, .conn = 0},
           {.what = Do::join, .conn = 2, .closed = std::vector{1}},
           {.what = Do::ask, .conn = 2},
           // 1 still counts for its address until it has ended, and 0 and 2 have asked.
           {.what = Do::join, .conn = 3, .refused = true, .held = Held{.held = 3, .without_request = 0, .idle = 2}},
           {.what = Do::join, .conn = 4, .peer = "192.0.2.2"},
           // An ended connection gives its address's place back.
           {.what = Do::end, .conn = 1},
           {.what = Do::end, .conn = 2},
           {.what = Do::join, .conn = 5},
           {.what = Do::join, .conn = 6, .closed = std::vector{5}},
       }},
      {"the local proxy's address is held to no per-address cap",
       10,
       1,
       100,
       {
           {.what = Do::join_proxy, .conn = 0, .peer = "127.0.0.1"},
           {.what = Do::join_proxy, .conn = 1, .peer = "127.0.0.1"},
           {.what = Do::join_proxy,
            .conn = 2,
            .peer = "127.0.0.1",
            .held = Held{.held = 3, .without_request = 3, .idle = 3}},
           {.what = Do::join, .conn = 3},
           {.what = Do::join, .conn = 4, .closed = std::vector{3}},
       }},
      {"past the handshake cap the oldest handshake gives way, even when it is the new one",
       10,
       100,
       2,
       {
           {.what = Do::join_tls, .conn = 0},
           {.what = Do::join_tls, .conn = 1},
           {.what = Do::join_tls, .conn = 2, .closed = std::vector{0}},
           {.what = Do::shaken, .conn = 1},
           {.what = Do::join_tls, .conn = 3},
           {.what = Do::join, .conn = 4},
           {.what = Do::join_tls, .conn = 5, .closed = std::vector{2}},
           {.what = Do::shaken, .conn = 3},
           {.what = Do::shaken, .conn = 5},
           // Accepted first, it reaches its thread after the two accepted behind it.
           {.what = Do::join_tls, .conn = 7},
           {.what = Do::join_tls, .conn = 8},
           {.what = Do::join_tls, .conn = 6, .refused = true},
       }},
      {"at the cap: first one without a request, then the longest idle, then the oldest that only waits",
       3,
       100,
       100,
       {
           {.what = Do::join, .conn = 0},
           {.what = Do::join, .conn = 1},
           {.what = Do::join, .conn = 2},
           {.what = Do::full},
           {.what = Do::ask, .conn = 0},
           {.what = Do::ask, .conn = 2},
           {.what = Do::room, .n = 1, .closed = std::vector{1}},
           {.what = Do::full},
           {.what = Do::end, .conn = 1, .wakes = true},
           {.what = Do::join, .conn = 3},
           {.what = Do::ask, .conn = 3},
           {.what = Do::idle_at, .conn = 0, .n = 300},
           {.what = Do::idle_at, .conn = 2, .n = 100},
           // Idle, it loses no work: it goes before one whose request only waits.
           {.what = Do::waits, .conn = 3},
           {.what = Do::room, .n = 1, .closed = std::vector{2}},
           {.what = Do::end, .conn = 2, .wakes = true},
           {.what = Do::join, .conn = 4},
           {.what = Do::ask, .conn = 4},
           {.what = Do::busy, .conn = 0},
           {.what = Do::waits, .conn = 4},
           {.what = Do::waits, .conn = 3},
           {.what = Do::room, .n = 1, .closed = std::vector{3}},
           {.what = Do::end, .conn = 3, .wakes = true},
           {.what = Do::join, .conn = 5},
           {.what = Do::ask, .conn = 5},
           {.what = Do::busy, .conn = 5},
           {.what = Do::busy, .conn = 4},
           // Every request is being served: the waiting connection is refused instead.
           {.what = Do::room, .n = 1, .closed = std::nullopt},
       }},
      {"a call for room closes up to as many as wait, counting those still ending",
       4,
       100,
       100,
       {
           {.what = Do::join, .conn = 0},
           {.what = Do::join, .conn = 1},
           {.what = Do::join, .conn = 2},
           {.what = Do::join, .conn = 3},
           {.what = Do::room, .n = 2, .closed = std::vector{0, 1}},
           // Closed ones are held until they end, and count as neither idle nor without request.
           {.what = Do::ask, .conn = 0, .held = Held{.held = 4, .without_request = 2, .idle = 2}},
           {.what = Do::room, .n = 3, .closed = std::vector{2}},
           {.what = Do::room, .n = 2},
           {.what = Do::end, .conn = 0, .wakes = true},
           {.what = Do::end, .conn = 1},
           {.what = Do::room, .n = 1, .closed = std::nullopt},
           {.what = Do::force_room, .n = 2, .closed = std::vector{3}},
           {.what = Do::end, .conn = 2, .wakes = true},
       }},
      {"a stop tells every live connection once and closes none for room",
       2,
       100,
       100,
       {
           {.what = Do::join, .conn = 0},
           {.what = Do::join, .conn = 1},
           {.what = Do::stop, .closed = std::vector{0, 1}},
           {.what = Do::stop, .closed = std::nullopt},
           {.what = Do::room, .n = 1, .closed = std::nullopt},
           {.what = Do::end, .conn = 0},
           {.what = Do::join, .conn = 2},
           {.what = Do::end, .conn = 1},
           {.what = Do::end, .conn = 2, .last = true},
       }},
  };
  return all;
}

// Plays the steps of one case against a registry, and names what it hands back by connection.
class Player {
 public:
  explicit Player(const Case& c) : registry_(c.cap, limits_of(c), [this] { ++woken_; }) {}

  void play(const Step& step) {
    std::optional<std::vector<std::shared_ptr<Tracker>>> handed = std::vector<std::shared_ptr<Tracker>>{};
    bool refused = false;
    bool last = false;
    const int woken_before = woken_;
    switch (step.what) {
      case Do::join:
      case Do::join_tls:
      case Do::join_proxy: {
        reserve_up_to(step.conn);
        auto tracker = std::make_shared<Tracker>(io_.get_executor());
        trackers_[step.conn] = tracker;
        auto joined = registry_.join(static_cast<std::uint64_t>(step.conn), tracker, step.peer,
                                     step.what == Do::join_proxy, step.what == Do::join_tls);
        refused = joined.refused;
        handed = std::move(joined.to_close);
        break;
      }
      case Do::ask:
        registry_.first_request(id(step.conn));
        break;
      case Do::shaken:
        registry_.handshake_ended(id(step.conn));
        break;
      case Do::idle_at:
        tracker(step.conn).set_idle(true);
        tracker(step.conn).idle_since.store(static_cast<std::int64_t>(step.n));
        break;
      case Do::busy:
      case Do::waits:
        tracker(step.conn).set_idle(false);
        tracker(step.conn).served->store(1);
        tracker(step.conn).waiting.store(step.what == Do::waits ? 1 : 0);
        break;
      case Do::room:
      case Do::force_room:
        handed = registry_.close_for_room(step.n, step.what == Do::force_room);
        break;
      case Do::full:
        EXPECT_FALSE(registry_.has_room());
        EXPECT_FALSE(registry_.reserve());
        break;
      case Do::end:
        last = registry_.ended(id(step.conn));
        trackers_.erase(step.conn);
        break;
      case Do::stop:
        handed = registry_.begin_stop();
        break;
    }
    EXPECT_EQ(names(handed), step.closed);
    EXPECT_EQ(refused, step.refused);
    EXPECT_EQ(last, step.last);
    EXPECT_EQ(woken_ - woken_before, step.wakes ? 1 : 0);
    if (step.held) {
      const auto held = registry_.held_connections();
      EXPECT_EQ(held.held, step.held->held);
      EXPECT_EQ(held.without_request, step.held->without_request);
      EXPECT_EQ(held.idle, step.held->idle);
    }
  }

 private:
  static support::Limits::Connections limits_of(const Case& c) {
    support::Limits::Connections limits;
    limits.per_source = c.per_source;
    limits.tls_handshakes = c.tls_handshakes;
    return limits;
  }
  static std::uint64_t id(int conn) { return static_cast<std::uint64_t>(conn); }

  // Connections are numbered in the order of their accepts; one may join before a connection
  // accepted ahead of it, which is then reserved already.
  void reserve_up_to(int conn) {
    while (reserved_ <= conn) {
      const auto id = registry_.reserve();
      ASSERT_TRUE(id);
      ASSERT_EQ(*id, static_cast<std::uint64_t>(reserved_));
      ++reserved_;
    }
  }

  Tracker& tracker(int conn) { return *trackers_.at(conn); }

  std::optional<std::vector<int>> names(const std::optional<std::vector<std::shared_ptr<Tracker>>>& handed) const {
    if (!handed) return std::nullopt;
    std::vector<int> out;
    for (const auto& t : *handed) {
      int name = -1;
      for (const auto& [conn, tracker] : trackers_) {
        if (tracker == t) name = conn;
      }
      out.push_back(name);
    }
    return out;
  }

  asio::io_context io_;  // never run: nothing is posted by these calls
  int woken_ = 0;
  int reserved_ = 0;
  std::map<int, std::shared_ptr<Tracker>> trackers_;
  ConnectionRegistry registry_;
};

TEST(NetConnectionRegistry, EvictionsFollowTheCaps) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Player player(c);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      player.play(c.steps[i]);
    }
  }
}

}  // namespace
}  // namespace korvel::net::detail
