// The listener: binds, accepts connections and runs each in its own coroutine chain on the
// executor of its worker, and stops. What it holds and what gives way at its caps is the
// registry's (net/connection_registry); how a socket reaches its worker, the hand-over's
// (net/handover_allocator).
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
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "net/connection.hpp"
#include "net/connection_registry.hpp"
#include "net/connection_workers.hpp"
#include "net/handover_allocator.hpp"
#include "net/request_text.hpp"
#include "net/tls_config.hpp"
#include "support/failure.hpp"

namespace korvel::net {

namespace asio = boost::asio;
using asio::use_awaitable;
using detail::ConnectionRegistry;
using detail::HandoverAllocator;
using detail::HandoverBlocks;
using detail::Strand;
using detail::tcp;
using detail::Tracker;

namespace {

// The address a reverse proxy on the same host connects from (IPv4 clients of a dual-stack
// listener arrive as IPv4-mapped addresses).
bool is_local_proxy(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4() == asio::ip::address_v4::loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6) == asio::ip::address_v4::loopback();
  return v6.is_loopback();
}

}  // namespace

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Core(asio::any_io_executor executor, Handler h, ServerOptions o)
      : ex(executor),
        strand(asio::make_strand(executor)),
        acceptor(strand),
        handler(std::make_shared<const Handler>(std::move(h))),
        options(std::move(o)),
        limits(std::make_shared<const support::Limits>(options.limits)),
        https_address(options.https_address ? std::make_shared<const std::string>(*options.https_address) : nullptr),
        idle(strand, asio::steady_timer::time_point::max()),
        drain(strand),
        room(strand, asio::steady_timer::time_point::max()),
        registry(limits->connections.held > 0 ? limits->connections.held : detail::connection_cap(),
                 limits->connections, [this] { wake_room(); }) {}

  asio::any_io_executor ex;
  Strand strand;
  tcp::acceptor acceptor;
  std::shared_ptr<const Handler> handler;
  ServerOptions options;
  std::shared_ptr<const support::Limits> limits;  // shared with every connection
  std::shared_ptr<const std::string> https_address;
  asio::steady_timer idle;   // woken when the last connection ends after a stop
  asio::steady_timer drain;  // the stop's time limit
  asio::steady_timer room;   // woken when a connection ends while the accept loop waits for room
  bool finished = false;     // strand only: the accept loop has ended
  ConnectionRegistry registry;
  const std::shared_ptr<HandoverBlocks> handover_blocks = std::make_shared<HandoverBlocks>();

  // Called by the registry under its mutex, while the core is alive: the registry is a member.
  void wake_room() {
    asio::post(strand, [self = shared_from_this()] { self->room.cancel(); });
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
      auto victims = registry.close_for_room(waiting, force);
      if (!victims) co_return waited;
      force = false;
      for (auto& victim : *victims) {
        if (victim) victim->force_close();
      }
      victims.reset();
      room.expires_at(asio::steady_timer::time_point::max());
      co_await room.async_wait(asio::as_tuple(use_awaitable));
      waited = true;
    }
  }

  void start_connection(tcp::socket socket, const tcp::endpoint& peer, std::uint64_t id) {
    auto tracker = std::make_shared<Tracker>(socket.get_executor());
    std::string peer_ip = detail::peer_ip_text(peer.address());
    const bool tls = options.tls != nullptr;
    // Closed after the registry's mutex is released: a last reference would end its connection there.
    auto joined = registry.join(id, tracker, peer_ip, is_local_proxy(peer.address()), tls);
    for (auto& gives_way : joined.to_close) {
      if (gives_way) gives_way->force_close();
    }
    if (joined.refused) return;  // the socket closes here
    tracker->on_end = [self = shared_from_this(), id] { self->connection_ended(id); };
    // The registry outlives both: on_end holds it, and they are called before it.
    tracker->on_first_request = [core = this, id] { core->registry.first_request(id); };
    if (tls) tracker->on_handshake_done = [core = this, id] { core->registry.handshake_ended(id); };
    detail::ConnectionContext cx;
    cx.handler = handler;
    cx.tracker = tracker;
    cx.tls = tls;
    cx.request_limit = options.request_limit;
    cx.limits = limits;
    cx.https_address = https_address;
    cx.peer_ip = std::move(peer_ip);
    auto* tls_context = options.tls ? &options.tls->context : nullptr;
    asio::co_spawn(tracker->executor,
                   detail::serve_connection(std::move(socket), std::move(cx), tls_context, options.http2),
                   [](std::exception_ptr error) { detail::log_connection_failure(error, "connection"); });
  }

  void connection_ended(std::uint64_t id) {
    if (!registry.ended(id)) return;
    asio::post(strand, [self = shared_from_this()] {
      self->idle.cancel();
      self->drain.cancel();
    });
  }

  // Takes the connection if there is room; otherwise its socket closes here. The connection's
  // objects are made on its own thread. Made here, a burst of connections would interleave them
  // with the socket registrations the workers keep for reuse, and those would hold most of this
  // thread's heap after the connections have gone; the hand-over itself reuses a few blocks
  // (handover_blocks) for the same reason.
  void admit(tcp::socket socket, const tcp::endpoint& peer) {
    const auto id = registry.reserve();
    if (!id) return;
    const auto worker = socket.get_executor();
    auto hand_over = [self = shared_from_this(), socket = std::move(socket), peer, id = *id]() mutable {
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
      if (!registry.has_room()) {
        // Room is made only for a connection that is there to take it. The wait also ends on a
        // readiness that came with connections the accepts before it have taken already, so the
        // backlog is asked again: closing one for nobody would cost an answered client.
        boost::system::error_code wait_ec;
        if (backlog_length() == 0) {
          std::tie(wait_ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(use_awaitable));
          if (registry.is_stopping() || !acceptor.is_open()) break;
          if (!wait_ec && backlog_length() == 0) continue;
        }
        if (!wait_ec) co_await make_room(false);
      }
      tcp::endpoint peer;
      auto [ec, socket] = co_await acceptor.async_accept(connection_executor(ex), peer, asio::as_tuple(use_awaitable));
      if (registry.is_stopping()) break;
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
      for (std::size_t taken = 0; drain_backlog && taken < limits->connections.accept_batch && registry.has_room();
           ++taken) {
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
    while (!registry.empty()) {
      idle.expires_at(asio::steady_timer::time_point::max());
      co_await idle.async_wait(asio::as_tuple(use_awaitable));
    }
    finished = true;
    drain.cancel();
  }

  void stop(std::optional<std::chrono::milliseconds> limit) {
    auto trackers = registry.begin_stop();
    if (!trackers) return;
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
      if (self->registry.empty()) self->idle.cancel();
    });
    for (auto& t : *trackers) t->request_stop();
  }

  void force_all() {
    for (auto& t : registry.live_trackers()) t->force_close();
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

asio::awaitable<void> Server::run() { co_await asio::co_spawn(core_->strand, core_->accept_loop(), use_awaitable); }

void Server::stop(std::optional<std::chrono::milliseconds> limit) { core_->stop(limit); }

HeldConnections Server::held_connections() const { return core_->registry.held_connections(); }

}  // namespace korvel::net
