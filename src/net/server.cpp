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
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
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
  // Connections taken from the backlog in one turn of the accept loop.
  static constexpr std::size_t kAcceptBatch = 256;

  Core(asio::any_io_executor executor, Handler h, ServerOptions o)
      : ex(executor),
        strand(asio::make_strand(executor)),
        acceptor(strand),
        handler(std::make_shared<const Handler>(std::move(h))),
        options(std::move(o)),
        idle(strand, asio::steady_timer::time_point::max()),
        drain(strand) {}

  asio::any_io_executor ex;
  Strand strand;
  tcp::acceptor acceptor;
  std::shared_ptr<const Handler> handler;
  ServerOptions options;
  asio::steady_timer idle;   // woken when the last connection ends after a stop
  asio::steady_timer drain;  // the stop's time limit

  std::mutex mutex;
  bool stopping = false;
  bool finished = false;  // strand only: the accept loop has ended
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::weak_ptr<Tracker>> live;
  const std::size_t connection_cap = detail::connection_cap();
  const std::shared_ptr<HandoverBlocks> handover_blocks = std::make_shared<HandoverBlocks>();

  std::vector<std::shared_ptr<Tracker>> live_trackers() {
    std::vector<std::shared_ptr<Tracker>> out;
    for (auto& [id, weak] : live) {
      if (auto t = weak.lock()) out.push_back(std::move(t));
    }
    return out;
  }

  // With descriptors running short, the connection that has waited longest for its peer
  // makes room for the new one; with none waiting, the new one is turned away.
  bool make_room() {
    std::shared_ptr<Tracker> oldest;
    {
      std::lock_guard lock(mutex);
      if (live.size() < connection_cap) return true;
      for (auto& [id, weak] : live) {
        auto t = weak.lock();
        if (!t || !t->idle.load(std::memory_order_relaxed)) continue;
        if (!oldest || t->idle_since.load(std::memory_order_relaxed) < oldest->idle_since.load(std::memory_order_relaxed)) {
          oldest = std::move(t);
        }
      }
    }
    if (!oldest) return false;
    oldest->force_close();
    return true;
  }

  void start_connection(tcp::socket socket, const tcp::endpoint& peer) {
    auto tracker = std::make_shared<Tracker>(socket.get_executor());
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      id = next_id++;
      live.emplace(id, tracker);
      tracker->stopping = stopping;  // not yet shared with its executor
    }
    tracker->on_end = [self = shared_from_this(), id] { self->connection_ended(id); };
    detail::ConnectionContext cx;
    cx.handler = handler;
    cx.tracker = tracker;
    cx.tls = options.tls != nullptr;
    cx.request_limit = options.request_limit;
    cx.peer_ip = detail::peer_ip_text(peer.address());
    auto* tls_context = options.tls ? &options.tls->context : nullptr;
    asio::co_spawn(tracker->executor,
                   detail::serve_connection(std::move(socket), std::move(cx), tls_context, options.http2),
                   [](std::exception_ptr error) { detail::log_connection_failure(error, "connection"); });
  }

  void connection_ended(std::uint64_t id) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      live.erase(id);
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
    if (!make_room()) return;
    const auto worker = socket.get_executor();
    auto hand_over = [self = shared_from_this(), socket = std::move(socket), peer]() mutable {
      self->start_connection(std::move(socket), peer);
    };
    // The type-erased executor would ignore the allocator: the worker's own one takes it.
    if (const auto* context = worker.target<asio::io_context::executor_type>()) {
      asio::post(*context, asio::bind_allocator(HandoverAllocator<void>(handover_blocks), std::move(hand_over)));
    } else {
      asio::post(worker, std::move(hand_over));
    }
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
      tcp::endpoint peer;
      auto [ec, socket] =
          co_await acceptor.async_accept(connection_executor(ex), peer, asio::as_tuple(use_awaitable));
      if (is_stopping()) break;
      if (ec) {
        if (!acceptor.is_open()) break;
        // Out of descriptors and the like: a short pause instead of a busy loop.
        asio::steady_timer pause(strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      admit(std::move(socket), peer);
      // Bounded, so that a flood of connections still leaves this context's own connections
      // their turn; what is left waits for the next round.
      for (std::size_t taken = 0; drain_backlog && taken < kAcceptBatch; ++taken) {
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

}  // namespace korvel::net
