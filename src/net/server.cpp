// The listener: accepts connections, runs each in its own coroutine chain on the executor of
// its worker, and keeps a registry of live connections so that a stop can reach every one of them.
#include "net/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "net/connection.hpp"
#include "net/connection_workers.hpp"
#include "net/request_text.hpp"
#include "net/tls_config.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"

namespace korvel::net {

namespace asio = boost::asio;
using detail::Strand;
using detail::tcp;
using detail::Tracker;
using asio::use_awaitable;

namespace detail {

void Tracker::request_stop() {
  asio::post(executor, [self = shared_from_this()] {
    self->stopping = true;
    if (self->on_stop) self->on_stop();
  });
}

void Tracker::force_close() {
  asio::post(executor, [self = shared_from_this()] {
    self->stopping = true;
    if (self->socket) {
      boost::system::error_code ignored;
      self->socket->close(ignored);
    }
    if (self->on_force) self->on_force();
  });
}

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

void log_connection_failure(std::exception_ptr error, std::string_view what) noexcept {
  if (!error) return;
  const std::string text = support::exception_text(error);
  support::log_error(support::log_target::http, "connection task failed", {{"work", what}, {"error", text}});
}

asio::awaitable<Response> call_handler(const Handler& handler, Request& request) {
  bool failed = false;
  Response res;
  try {
    res = co_await handler(request);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    res = Response{};
    res.status = 500;
  }
  co_return res;
}

}  // namespace detail

namespace {

// The address a reverse proxy on the same host connects from (IPv4 clients of a dual-stack
// listener arrive as IPv4-mapped addresses).
bool is_local_proxy(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4() == asio::ip::address_v4::loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6) == asio::ip::address_v4::loopback();
  return v6.is_loopback();
}

// Blocks of memory for handing accepted sockets to their workers: allocated on the listener's
// thread, freed on the worker's, and kept here for the next hand-over, so that the listener's
// heap holds only as many as were ever in flight at once.
class HandoverBlocks {
 public:
  static constexpr std::size_t kSize = 1024;

  HandoverBlocks() = default;
  HandoverBlocks(const HandoverBlocks&) = delete;
  HandoverBlocks& operator=(const HandoverBlocks&) = delete;
  ~HandoverBlocks() {
    for (void* block : free_) ::operator delete(block);
  }

  void* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        void* block = free_.back();
        free_.pop_back();
        return block;
      }
    }
    return ::operator new(kSize);
  }

  void give_back(void* block) noexcept {
    try {
      std::lock_guard lock(mutex_);
      free_.push_back(block);
      return;
    } catch (...) {
    }
    ::operator delete(block);
  }

 private:
  std::mutex mutex_;
  std::vector<void*> free_;
};

template <class T>
class HandoverAllocator {
 public:
  using value_type = T;

  explicit HandoverAllocator(std::shared_ptr<HandoverBlocks> blocks) : blocks_(std::move(blocks)) {}
  template <class U>
  HandoverAllocator(const HandoverAllocator<U>& other) : blocks_(other.blocks_) {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) > HandoverBlocks::kSize || alignof(T) > alignof(std::max_align_t)) {
      return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    return static_cast<T*>(blocks_->take());
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) > HandoverBlocks::kSize || alignof(T) > alignof(std::max_align_t)) {
      ::operator delete(p);
      return;
    }
    blocks_->give_back(p);
  }

  template <class U>
  bool operator==(const HandoverAllocator<U>& other) const noexcept {
    return blocks_ == other.blocks_;
  }

 private:
  template <class U>
  friend class HandoverAllocator;
  std::shared_ptr<HandoverBlocks> blocks_;
};

}  // namespace

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Core(asio::any_io_executor executor, Handler h, ServerOptions o)
      : ex(executor),
        strand(asio::make_strand(executor)),
        acceptor(strand),
        handler(std::make_shared<const Handler>(std::move(h))),
        options(std::move(o)),
        limits(std::make_shared<const support::Limits>(options.limits)),
        idle(strand, asio::steady_timer::time_point::max()),
        drain(strand),
        room(strand, asio::steady_timer::time_point::max()),
        connection_cap(limits->connections.held > 0 ? limits->connections.held : detail::connection_cap()) {}

  asio::any_io_executor ex;
  Strand strand;
  tcp::acceptor acceptor;
  std::shared_ptr<const Handler> handler;
  ServerOptions options;
  std::shared_ptr<const support::Limits> limits;  // shared with every connection
  asio::steady_timer idle;   // woken when the last connection ends after a stop
  asio::steady_timer drain;  // the stop's time limit
  asio::steady_timer room;   // woken when a connection ends while the accept loop waits for room

  // The connections of one source address; `without_request` as below.
  struct Source {
    std::size_t count = 0;
    std::set<std::uint64_t> without_request;
  };
  // A live connection. Ids follow the order of accepts: the lowest is the oldest.
  struct Entry {
    // Valid while the entry exists: the tracker's destructor removes it, under the mutex.
    Tracker* tracker;
    std::weak_ptr<Tracker> shared;
    std::map<std::string, Source>::iterator source;
    bool evicted = false;  // closed to make room, still counted until it has ended
  };

  std::mutex mutex;
  bool stopping = false;
  bool finished = false;  // strand only: the accept loop has ended
  std::uint64_t next_id = 0;
  std::size_t starting = 0;  // admitted and handed to their worker, not yet in `live`
  std::size_t evicting = 0;  // entries closed to make room that have not ended yet
  bool room_wanted = false;  // the accept loop waits for a connection to end
  std::map<std::uint64_t, Entry> live;
  std::map<std::string, Source> sources;
  // Connections that have not yet sent a complete request, and TLS handshakes in progress, by
  // id; neither holds evicted ones.
  std::set<std::uint64_t> without_request;
  std::set<std::uint64_t> handshaking;
  const std::size_t connection_cap;
  const std::shared_ptr<HandoverBlocks> handover_blocks = std::make_shared<HandoverBlocks>();

  std::vector<std::shared_ptr<Tracker>> live_trackers() {
    std::vector<std::shared_ptr<Tracker>> out;
    for (auto& [id, entry] : live) {
      if (auto t = entry.shared.lock()) out.push_back(std::move(t));
    }
    return out;
  }

  bool has_room_locked() const { return live.size() + starting < connection_cap; }

  bool has_room() {
    std::lock_guard lock(mutex);
    return has_room_locked();
  }

  void wake_room_locked() {
    if (!room_wanted) return;
    room_wanted = false;
    asio::post(strand, [self = shared_from_this()] { self->room.cancel(); });
  }

  // Takes the connection out of the counts that choose what to close, and hands back its
  // tracker to be closed once the mutex is released (null when it is ending anyway).
  std::shared_ptr<Tracker> evict_locked(std::uint64_t id) {
    auto& entry = live.at(id);
    entry.evicted = true;
    ++evicting;
    without_request.erase(id);
    entry.source->second.without_request.erase(id);
    handshaking.erase(id);
    return entry.shared.lock();
  }

  // What makes room for a new connection: the oldest that has not yet sent a complete request
  // (a client that has been answered is worth more than one that may never ask), else the one
  // that has waited longest for its peer with no request under way.
  std::optional<std::uint64_t> to_close_for_room_locked() const {
    if (!without_request.empty()) return *without_request.begin();
    std::optional<std::uint64_t> oldest;
    std::int64_t oldest_since = 0;
    for (const auto& [id, entry] : live) {
      if (entry.evicted || !entry.tracker->idle.load(std::memory_order_relaxed)) continue;
      const auto since = entry.tracker->idle_since.load(std::memory_order_relaxed);
      if (!oldest || since < oldest_since) {
        oldest = id;
        oldest_since = since;
      }
    }
    return oldest;
  }

  // Connections waiting in the listen backlog: Linux reports their number for a listening
  // socket in TCP_INFO. 1 when it cannot be read.
  std::size_t backlog_length() {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 1;
    return info.tcpi_unacked;
  }

  // Runs when a connection waits to be accepted. At the cap (or, with `force`, when the accept
  // ran out of descriptors below it) connections are closed to make room, one for each that
  // waits in the backlog (up to a batch), and the accept waits until one of them has ended, so
  // that descriptors never run out under a flood of connections that sit idle and the flood is
  // worked through at the pace of many closes at once. Returns whether it waited; it does not
  // when nothing can be closed, and the waiting connection is then refused.
  asio::awaitable<bool> make_room(bool force) {
    bool waited = false;
    for (;;) {
      const std::size_t waiting = std::clamp<std::size_t>(backlog_length(), 1, limits->connections.accept_batch);
      std::vector<std::shared_ptr<Tracker>> victims;
      {
        std::lock_guard lock(mutex);
        if (stopping || (!force && has_room_locked())) co_return waited;
        while (evicting < waiting) {
          auto id = to_close_for_room_locked();
          if (!id) break;
          victims.push_back(evict_locked(*id));
        }
        if (evicting == 0) co_return waited;
        room_wanted = true;
      }
      force = false;
      for (auto& victim : victims) {
        if (victim) victim->force_close();
      }
      victims.clear();
      room.expires_at(asio::steady_timer::time_point::max());
      co_await room.async_wait(asio::as_tuple(use_awaitable));
      waited = true;
    }
  }

  void start_connection(tcp::socket socket, const tcp::endpoint& peer, std::uint64_t id) {
    auto tracker = std::make_shared<Tracker>(socket.get_executor());
    std::string peer_ip = detail::peer_ip_text(peer.address());
    const bool tls = options.tls != nullptr;
    // Destroyed after the mutex is released: a last reference would end its connection there.
    std::shared_ptr<Tracker> same_source;
    std::shared_ptr<Tracker> oldest_handshake;
    bool refused = false;
    {
      std::lock_guard lock(mutex);
      --starting;
      // The new connection joins first and is weighed by its age like the others: connections
      // reach their workers' threads in a slightly different order than they were accepted, and
      // one that was accepted earlier is the older one even when it comes later.
      auto source = sources.try_emplace(peer_ip).first;
      live.emplace(id, Entry{tracker.get(), tracker, source});
      ++source->second.count;
      source->second.without_request.insert(id);
      without_request.insert(id);
      if (tls) handshaking.insert(id);
      // The oldest connection of the address without a request, or the oldest handshake, gives
      // way; when that is the new one itself, it is refused.
      std::optional<std::uint64_t> drop;
      if (source->second.count > limits->connections.per_source && !is_local_proxy(peer.address())) {
        drop = *source->second.without_request.begin();
      }
      if (drop && *drop != id) {
        same_source = evict_locked(*drop);
        drop.reset();
      }
      if (!drop && tls && handshaking.size() > limits->connections.tls_handshakes) drop = *handshaking.begin();
      if (drop && *drop != id) {
        oldest_handshake = evict_locked(*drop);
        drop.reset();
      }
      if (drop) {
        forget_locked(id);
        wake_room_locked();
        refused = true;
      }
      tracker->stopping = stopping;  // not yet shared with its executor
    }
    if (same_source) same_source->force_close();
    if (oldest_handshake) oldest_handshake->force_close();
    if (refused) return;  // the socket closes here
    tracker->on_end = [self = shared_from_this(), id] { self->connection_ended(id); };
    // The registry outlives both: on_end holds it, and they are called before it.
    tracker->on_first_request = [core = this, id] { core->first_request(id); };
    if (tls) tracker->on_handshake_done = [core = this, id] { core->handshake_ended(id); };
    detail::ConnectionContext cx;
    cx.handler = handler;
    cx.tracker = tracker;
    cx.tls = tls;
    cx.request_limit = options.request_limit;
    cx.limits = limits;
    cx.peer_ip = std::move(peer_ip);
    auto* tls_context = options.tls ? &options.tls->context : nullptr;
    asio::co_spawn(tracker->executor,
                   detail::serve_connection(std::move(socket), std::move(cx), tls_context, options.http2),
                   [](std::exception_ptr error) { detail::log_connection_failure(error, "connection"); });
  }

  void first_request(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = live.find(id);
    if (it == live.end() || it->second.evicted) return;
    without_request.erase(id);
    it->second.source->second.without_request.erase(id);
  }

  void handshake_ended(std::uint64_t id) {
    std::lock_guard lock(mutex);
    handshaking.erase(id);
  }

  // Takes the connection out of the registry and every count.
  void forget_locked(std::uint64_t id) {
    auto it = live.find(id);
    if (it == live.end()) return;
    auto& entry = it->second;
    if (entry.evicted) {
      --evicting;
    } else {
      without_request.erase(id);
      entry.source->second.without_request.erase(id);
      handshaking.erase(id);
    }
    if (--entry.source->second.count == 0) sources.erase(entry.source);
    live.erase(it);
  }

  void connection_ended(std::uint64_t id) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      forget_locked(id);
      wake_room_locked();
      last = stopping && live.empty();
    }
    if (last) {
      asio::post(strand, [self = shared_from_this()] {
        self->idle.cancel();
        self->drain.cancel();
      });
    }
  }

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Takes the connection if there is room; otherwise its socket closes here. The connection's
  // objects are made on its own thread. Made here, a burst of connections would interleave them
  // with the socket registrations the workers keep for reuse, and those would hold most of this
  // thread's heap after the connections have gone; the hand-over itself reuses a few blocks
  // (handover_blocks) for the same reason.
  void admit(tcp::socket socket, const tcp::endpoint& peer) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      if (!has_room_locked()) return;
      ++starting;
      id = next_id++;
    }
    const auto worker = socket.get_executor();
    auto hand_over = [self = shared_from_this(), socket = std::move(socket), peer, id]() mutable {
      self->start_connection(std::move(socket), peer, id);
    };
    // The type-erased executor would ignore the allocator: the worker's own one takes it.
    if (const auto* context = worker.target<asio::io_context::executor_type>()) {
      asio::post(*context, asio::bind_allocator(HandoverAllocator<void>(handover_blocks), std::move(hand_over)));
    } else {
      asio::post(worker, std::move(hand_over));
    }
  }

  static bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
  }

  asio::awaitable<void> accept_loop() {
    // The wait for a connection is asynchronous, but once one has come, those queued behind it
    // are taken at once. Each asynchronous accept costs a turn of this context's queue, behind
    // the work of every connection the context serves: a thousand clients connecting together
    // would otherwise wait hundreds of milliseconds in the backlog for their first answer.
    boost::system::error_code mode_ec;
    acceptor.non_blocking(true, mode_ec);
    const bool drain_backlog = !mode_ec;
    for (;;) {
      if (!has_room()) {
        // Room is made only for a connection that is there to take it. The wait also ends on a
        // readiness that came with connections the accepts before it have taken already, so the
        // backlog is asked again: closing one for nobody would cost an answered client.
        boost::system::error_code wait_ec;
        if (backlog_length() == 0) {
          std::tie(wait_ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(use_awaitable));
          if (is_stopping() || !acceptor.is_open()) break;
          if (!wait_ec && backlog_length() == 0) continue;
        }
        if (!wait_ec) co_await make_room(false);
      }
      tcp::endpoint peer;
      auto [ec, socket] =
          co_await acceptor.async_accept(connection_executor(ex), peer, asio::as_tuple(use_awaitable));
      if (is_stopping()) break;
      if (ec) {
        if (!acceptor.is_open()) break;
        // Descriptors ran out below the cap (the process holds more besides its connections
        // than the reserve foresaw): a connection makes room, as at the cap.
        if (out_of_descriptors(ec) && co_await make_room(true)) continue;
        // Otherwise a short pause instead of a busy loop.
        asio::steady_timer pause(strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      admit(std::move(socket), peer);
      // Bounded, so that a flood of connections still leaves this context's own connections
      // their turn; what is left waits for the next round.
      for (std::size_t taken = 0; drain_backlog && taken < limits->connections.accept_batch && has_room(); ++taken) {
        boost::system::error_code more_ec;
        tcp::socket next(connection_executor(ex));
        acceptor.accept(next, peer, more_ec);
        // Nothing queued (would_block), or an error the asynchronous accept then reports.
        if (more_ec) break;
        admit(std::move(next), peer);
      }
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (live.empty()) break;
      }
      idle.expires_at(asio::steady_timer::time_point::max());
      co_await idle.async_wait(asio::as_tuple(use_awaitable));
    }
    finished = true;
    drain.cancel();
  }

  void stop(std::optional<std::chrono::milliseconds> limit) {
    std::vector<std::shared_ptr<Tracker>> trackers;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
      trackers = live_trackers();
    }
    asio::post(strand, [self = shared_from_this(), limit] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
      self->room.cancel();
      if (limit && !self->finished) {
        self->drain.expires_after(*limit);
        self->drain.async_wait([self](boost::system::error_code ec) {
          if (!ec) self->force_all();
        });
      }
      std::lock_guard lock(self->mutex);
      if (self->live.empty()) self->idle.cancel();
    });
    for (auto& t : trackers) t->request_stop();
  }

#ifdef KORVEL_TEST_HOOKS
  HeldConnections held_connections() {
    std::lock_guard lock(mutex);
    HeldConnections held;
    held.held = live.size();
    held.without_request = without_request.size();
    for (const auto& [id, entry] : live) {
      if (!entry.evicted && entry.tracker->idle.load(std::memory_order_relaxed)) ++held.idle;
    }
    return held;
  }
#endif

  void force_all() {
    std::vector<std::shared_ptr<Tracker>> trackers;
    {
      std::lock_guard lock(mutex);
      trackers = live_trackers();
    }
    for (auto& t : trackers) t->force_close();
  }
};

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() {
  if (core_) core_->stop(std::chrono::milliseconds(0));
}

asio::awaitable<std::shared_ptr<Server>> Server::bind(const support::SocketAddr& address, Handler handler,
                                                      ServerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<Core>(ex, std::move(handler), std::move(options));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) throw support::Failure("invalid socket address syntax");
  tcp::endpoint endpoint(ip, address.port);
  auto check = [&ec] {
    if (ec) throw support::Failure::os_error(ec.value());
  };
  core->acceptor.open(endpoint.protocol(), ec);
  check();
  core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  check();
  core->acceptor.bind(endpoint, ec);
  check();
  core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  check();
  co_return std::shared_ptr<Server>(new Server(std::move(core)));
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  return core_->acceptor.local_endpoint(ec).port();
}

asio::awaitable<void> Server::run() {
  co_await asio::co_spawn(core_->strand, core_->accept_loop(), use_awaitable);
}

void Server::stop(std::optional<std::chrono::milliseconds> limit) { core_->stop(limit); }

#ifdef KORVEL_TEST_HOOKS
HeldConnections Server::held_connections() const { return core_->held_connections(); }
#endif

}  // namespace korvel::net
