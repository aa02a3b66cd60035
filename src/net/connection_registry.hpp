#pragma once
// The listener's registry of live connections: what a stop reaches, what the caps count (all
// connections, those of one source address, TLS handshakes in progress) and what gives way at
// each cap. It is its own room because it is the one state the listener's strand and every
// connection's thread share: each of its calls takes the one mutex, and the trackers it hands
// back are closed by the caller once the mutex is released (a last reference would end its
// connection there). Internal to the net module.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/connection.hpp"
#include "net/held_connections.hpp"
#include "support/limits.hpp"

namespace korvel::net::detail {

// How many connections a listener keeps at most: the descriptor limit (raised to its hard
// ceiling on first call) less a reserve for everything else the process opens.
std::size_t connection_cap();

class ConnectionRegistry {
 public:
  // `cap`: connections held at once. `wake_room` is called, under the mutex, when a connection
  // ends while the accept loop waits for room; it must only post.
  ConnectionRegistry(std::size_t cap, const support::Limits::Connections& limits, std::function<void()> wake_room);

  bool has_room();
  bool is_stopping();
  bool empty();

  // A place for an accepted connection, and its id (ids follow the order of accepts: the lowest
  // is the oldest); none when the registry is full.
  std::optional<std::uint64_t> reserve();

  struct Joined {
    bool refused = false;  // the new connection gave way itself: its socket is to close
    // Connections that gave way to the new one, to be closed once the mutex is released.
    std::vector<std::shared_ptr<Tracker>> to_close;
  };
  // The reserved connection `id` joins, on its own thread; the per-source and handshake caps
  // decide who gives way. `local_proxy`: its address is not held to the per-source cap. The
  // tracker learns whether a stop has begun.
  Joined join(std::uint64_t id, const std::shared_ptr<Tracker>& tracker, const std::string& peer_ip, bool local_proxy,
              bool tls);

  void first_request(std::uint64_t id);
  void handshake_ended(std::uint64_t id);
  // Takes the connection out; true when it was the last one during a stop.
  bool ended(std::uint64_t id);

  // At the cap (or with `force` below it), picks up to `waiting` connections to close so that
  // as many waiting in the backlog can be taken, and marks the accept loop as waiting for one
  // of them to end. None when there is nothing to wait for: a stop, room enough, or nothing to
  // close. The trackers are closed by the caller (null ones are ending anyway).
  std::optional<std::vector<std::shared_ptr<Tracker>>> close_for_room(std::size_t waiting, bool force);

  // Marks the stop and returns the live connections to tell; none when a stop came before.
  std::optional<std::vector<std::shared_ptr<Tracker>>> begin_stop();
  std::vector<std::shared_ptr<Tracker>> live_trackers();

  HeldConnections held_connections();

 private:
  // The connections of one source address; `without_request` as below.
  struct Source {
    std::size_t count = 0;
    std::set<std::uint64_t> without_request;
  };
  // A live connection.
  struct Entry {
    // Valid while the entry exists: the tracker's destructor removes it, under the mutex.
    Tracker* tracker;
    std::weak_ptr<Tracker> shared;
    std::map<std::string, Source>::iterator source;
    bool evicted = false;  // closed to make room, still counted until it has ended
  };

  bool has_room_locked() const { return live_.size() + starting_ < cap_; }
  void wake_room_locked();
  std::shared_ptr<Tracker> evict_locked(std::uint64_t id);
  std::optional<std::uint64_t> to_close_for_room_locked() const;
  void forget_locked(std::uint64_t id);
  std::vector<std::shared_ptr<Tracker>> live_trackers_locked();

  const std::size_t cap_;
  const support::Limits::Connections limits_;
  const std::function<void()> wake_room_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
  std::size_t starting_ = 0;  // reserved and handed to their worker, not yet in `live_`
  std::size_t evicting_ = 0;  // entries closed to make room that have not ended yet
  bool room_wanted_ = false;  // the accept loop waits for a connection to end
  std::map<std::uint64_t, Entry> live_;
  std::map<std::string, Source> sources_;
  // Connections that have not yet sent a complete request, and TLS handshakes in progress, by
  // id; neither holds evicted ones.
  std::set<std::uint64_t> without_request_;
  std::set<std::uint64_t> handshaking_;
};

}  // namespace korvel::net::detail
