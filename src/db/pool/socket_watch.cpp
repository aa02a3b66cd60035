#include "db/pool/socket_watch.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>
#include <mutex>
#include <unordered_set>

#include "support/blocking.hpp"

namespace asio = boost::asio;
using boost::system::error_code;

namespace korvel::db::detail {

// The watches alive on one I/O context, and whether the context still is.
struct SocketWatch::Registry {
  std::mutex mutex;
  bool alive = true;
  std::unordered_set<SocketWatch*> watches;
};

namespace {

// Lets go of every socket still registered with its context when the context shuts down.
class WatchService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WatchService(asio::execution_context& context)
      : asio::execution_context::service(context), registry_(std::make_shared<SocketWatch::Registry>()) {}
  const std::shared_ptr<SocketWatch::Registry>& registry() const { return registry_; }

  void shutdown() override {
    std::lock_guard lock(registry_->mutex);
    registry_->alive = false;
    for (SocketWatch* w : registry_->watches) w->let_go();
    registry_->watches.clear();
  }

 private:
  std::shared_ptr<SocketWatch::Registry> registry_;
};
asio::execution_context::id WatchService::id;

// The address family of a libpq socket, for registering it.
int family_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? address.ss_family : AF_UNIX;
}

}  // namespace

SocketWatch::SocketWatch(const asio::any_io_executor& ex, int fd) : executor_(ex) {
  socket_.emplace(ex);
  socket_->assign(asio::generic::stream_protocol(family_of(fd), 0), fd);
  // After the socket: the service is then made after the reactor, and shut down before it.
  registry_ = asio::use_service<WatchService>(asio::query(ex, asio::execution::context)).registry();
  std::lock_guard lock(registry_->mutex);
  registry_->watches.insert(this);
}

SocketWatch::~SocketWatch() {
  std::lock_guard lock(registry_->mutex);
  if (!registry_->alive) return;  // let go of already
  registry_->watches.erase(this);
  let_go();
}

bool SocketWatch::usable_on(const asio::any_io_executor& ex) {
  std::lock_guard lock(registry_->mutex);
  return registry_->alive && executor_ == ex;
}

asio::awaitable<void> SocketWatch::readable() {
  char byte;
  // End of stream or an error: libpq finds out in consume() and says what happened.
  auto [ec, n] = co_await socket_->async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek,
                                                 asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

void SocketWatch::let_go() {
  error_code ignored;
  socket_->release(ignored);  // the descriptor stays libpq's
  socket_.reset();
}

asio::awaitable<bool> end_left_statement(driver::Connection& c, SocketWatch& watch) {
  c.set_inline(true);
  while (c.statement_open()) {
    c.discard();
    if (c.statement_open()) {
      co_await watch.readable();
      c.consume();
    }
  }
  co_return c.in_transaction();
}

asio::awaitable<Outcome> run_on_socket(driver::Connection& c, SocketWatch& watch, const Statement& st, bool check,
                                       const char* begin) {
  co_await end_left_statement(c, watch);
  c.start_after(check, begin, st.sql, st.params);
  if (!c.flush()) {
    // A big statement that the socket will not take at once: the rest goes out from the
    // blocking pool, where leaving non-blocking mode waits until it is sent.
    auto send = [&c]() { c.set_inline(false); };
    co_await support::run_blocking(std::move(send));
    c.set_inline(true);
  }
  Outcome out;
  bool first_taken = false;
  bool read_at_once = false;
  for (;;) {
    auto rows = c.next_rows(256);
    if (st.want == Want::all_rows) {
      out.rows.insert(out.rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    } else if (st.want == Want::first_row && !first_taken && !rows.empty()) {
      out.rows.push_back(std::move(rows.front()));
      first_taken = true;
    }
    if (!c.statement_open()) break;
    if (rows.empty()) {
      // The answer is often there by now: read it at once, and wait only when that found nothing.
      if (read_at_once) co_await watch.readable();
      read_at_once = !read_at_once;
      c.consume();
    }
  }
  out.changes = c.changes();
  co_return out;
}

}  // namespace korvel::db::detail
