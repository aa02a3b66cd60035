#include "net/connection_registry.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace korvel::net::detail {

std::size_t connection_cap() {
  // Raised once: the soft descriptor limit is a default meant for small programs, not servers.
  static const std::size_t limit = [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return std::size_t{1024};
    rlim_t ceiling = r.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : r.rlim_max;
    if (r.rlim_cur < ceiling) {
      rlimit raised = r;
      raised.rlim_cur = ceiling;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    return static_cast<std::size_t>(r.rlim_cur);
  }();
  // Headroom for what a request opens besides its socket: database files and connections,
  // logs, backups, TLS material.
  std::size_t reserve = std::max<std::size_t>(64, limit / 8);
  return limit > 2 * reserve ? limit - reserve : limit / 2;
}

ConnectionRegistry::ConnectionRegistry(std::size_t cap, const support::Limits::Connections& limits,
                                       std::function<void()> wake_room)
    : cap_(cap), limits_(limits), wake_room_(std::move(wake_room)) {}

bool ConnectionRegistry::has_room() {
  std::lock_guard lock(mutex_);
  return has_room_locked();
}

bool ConnectionRegistry::is_stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool ConnectionRegistry::empty() {
  std::lock_guard lock(mutex_);
  return live_.empty();
}

std::optional<std::uint64_t> ConnectionRegistry::reserve() {
  std::lock_guard lock(mutex_);
  if (!has_room_locked()) return std::nullopt;
  ++starting_;
  return next_id_++;
}

ConnectionRegistry::Joined ConnectionRegistry::join(std::uint64_t id, const std::shared_ptr<Tracker>& tracker,
                                                    const std::string& peer_ip, bool local_proxy, bool tls) {
  Joined joined;
  std::lock_guard lock(mutex_);
  --starting_;
  // The new connection joins first and is weighed by its age like the others: connections
  // reach their workers' threads in a slightly different order than they were accepted, and
  // one that was accepted earlier is the older one even when it comes later.
  auto source = sources_.try_emplace(peer_ip).first;
  live_.emplace(id, Entry{tracker.get(), tracker, source});
  ++source->second.count;
  source->second.without_request.insert(id);
  without_request_.insert(id);
  if (tls) handshaking_.insert(id);
  // The oldest connection of the address without a request, or the oldest handshake, gives
  // way; when that is the new one itself, it is refused.
  std::optional<std::uint64_t> drop;
  if (source->second.count > limits_.per_source && !local_proxy) drop = *source->second.without_request.begin();
  if (drop && *drop != id) {
    joined.to_close.push_back(evict_locked(*drop));
    drop.reset();
  }
  if (!drop && tls && handshaking_.size() > limits_.tls_handshakes) drop = *handshaking_.begin();
  if (drop && *drop != id) {
    joined.to_close.push_back(evict_locked(*drop));
    drop.reset();
  }
  if (drop) {
    forget_locked(id);
    wake_room_locked();
    joined.refused = true;
  }
  tracker->stopping = stopping_;  // not yet shared with its executor
  return joined;
}

void ConnectionRegistry::first_request(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(id);
  if (it == live_.end() || it->second.evicted) return;
  without_request_.erase(id);
  it->second.source->second.without_request.erase(id);
}

void ConnectionRegistry::handshake_ended(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  handshaking_.erase(id);
}

bool ConnectionRegistry::ended(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  forget_locked(id);
  wake_room_locked();
  return stopping_ && live_.empty();
}

std::optional<std::vector<std::shared_ptr<Tracker>>> ConnectionRegistry::close_for_room(std::size_t waiting,
                                                                                        bool force) {
  std::vector<std::shared_ptr<Tracker>> victims;
  std::lock_guard lock(mutex_);
  if (stopping_ || (!force && has_room_locked())) return std::nullopt;
  while (evicting_ < waiting) {
    auto id = to_close_for_room_locked();
    if (!id) break;
    victims.push_back(evict_locked(*id));
  }
  if (evicting_ == 0) return std::nullopt;
  room_wanted_ = true;
  return victims;
}

std::optional<std::vector<std::shared_ptr<Tracker>>> ConnectionRegistry::begin_stop() {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  stopping_ = true;
  return live_trackers_locked();
}

std::vector<std::shared_ptr<Tracker>> ConnectionRegistry::live_trackers() {
  std::lock_guard lock(mutex_);
  return live_trackers_locked();
}

std::vector<std::shared_ptr<Tracker>> ConnectionRegistry::live_trackers_locked() {
  std::vector<std::shared_ptr<Tracker>> out;
  for (auto& [id, entry] : live_) {
    if (auto t = entry.shared.lock()) out.push_back(std::move(t));
  }
  return out;
}

void ConnectionRegistry::wake_room_locked() {
  if (!room_wanted_) return;
  room_wanted_ = false;
  wake_room_();
}

// Takes the connection out of the counts that choose what to close, and hands back its
// tracker to be closed once the mutex is released (null when it is ending anyway).
std::shared_ptr<Tracker> ConnectionRegistry::evict_locked(std::uint64_t id) {
  auto& entry = live_.at(id);
  entry.evicted = true;
  ++evicting_;
  without_request_.erase(id);
  entry.source->second.without_request.erase(id);
  handshaking_.erase(id);
  return entry.shared.lock();
}

// What makes room for a new connection: the oldest that has not yet sent a complete request
// (a client that has been answered is worth more than one that may never ask), else the one
// that has waited longest for its peer with no request under way, else the oldest whose
// requests only wait for room: closing it loses no work under way, and a client that holds
// many such waits cannot keep the others out.
std::optional<std::uint64_t> ConnectionRegistry::to_close_for_room_locked() const {
  if (!without_request_.empty()) return *without_request_.begin();
  std::optional<std::uint64_t> oldest;
  std::int64_t oldest_since = 0;
  std::optional<std::uint64_t> oldest_waiting;
  for (const auto& [id, entry] : live_) {
    if (entry.evicted) continue;
    if (!entry.tracker->idle.load(std::memory_order_relaxed)) {
      if (!oldest_waiting && entry.tracker->only_waits()) oldest_waiting = id;
      continue;
    }
    const auto since = entry.tracker->idle_since.load(std::memory_order_relaxed);
    if (!oldest || since < oldest_since) {
      oldest = id;
      oldest_since = since;
    }
  }
  return oldest ? oldest : oldest_waiting;
}

// Takes the connection out of the registry and every count.
void ConnectionRegistry::forget_locked(std::uint64_t id) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  auto& entry = it->second;
  if (entry.evicted) {
    --evicting_;
  } else {
    without_request_.erase(id);
    entry.source->second.without_request.erase(id);
    handshaking_.erase(id);
  }
  if (--entry.source->second.count == 0) sources_.erase(entry.source);
  live_.erase(it);
}

HeldConnections ConnectionRegistry::held_connections() {
  std::lock_guard lock(mutex_);
  HeldConnections held;
  held.held = live_.size();
  held.without_request = without_request_.size();
  for (const auto& [id, entry] : live_) {
    if (!entry.evicted && entry.tracker->idle.load(std::memory_order_relaxed)) ++held.idle;
  }
  return held;
}

}  // namespace korvel::net::detail
