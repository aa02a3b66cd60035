// The connection pool: connection slots handed out first come first served, an idle set, leases
// that hand their connection back when dropped and, on SQLite, read-only connections beside the
// one writer.
//
// Why SQLite has readers, and why they keep every guarantee of the one-connection pool:
// - All writes and every transaction still go through the single writer connection, taken in
//   arrival order within the acquire time-out. No two statements of the pool ever contend for
//   the write lock, and `bump_user_revision` still orders the writes of one user, so If-Match
//   and the quota check see exactly what they saw before.
// - Only a SELECT run on the pool itself (outside any transaction or held connection) goes to a
//   reader. Such a statement is its own read transaction in WAL mode: it sees every change
//   committed before it started, and nothing uncommitted. A change is committed before its
//   request answers, so the next request sees it on whichever I/O context it lands.
// - DbPool::read_together runs a few SELECTs on one reader in one read transaction (the session
//   check's session and user rows): one snapshot that is as fresh as a single statement's, and
//   the read lock, which SQLite takes under a mutex every reader of the process shares, taken
//   once instead of per statement.
// - A transaction reads on the writer, so a request that reads and then writes decides on the
//   rows it holds locked. Readers never hold a statement open after it ends (results are
//   collected whole and the statement reset), so read transactions stay short and never pin an
//   old snapshot that would keep a checkpoint from emptying the write-ahead log.
//
// Where statements run: a short statement runs inline on the calling I/O thread, because the
// hand-off to the blocking pool and back costs more than the statement itself. Inline, SQLite
// neither waits for a lock nor runs a read past `inline_limit`; either case stops the statement
// before it had any effect and it runs again on the blocking pool. Writes run inline only inside
// a transaction and only as INSERT or UPDATE (row-sized work, no commit); DELETE (it may
// cascade), COMMIT and ROLLBACK (they sync and may checkpoint), autocommit writes, pragmas,
// streams, connecting and closing always run on the blocking pool. A PostgreSQL statement is
// sent and its rows read without blocking while the I/O context watches the connection's socket;
// only connecting, streams and the rollback of an abandoned transaction use the blocking pool.
// It costs one round trip: a reused connection's check and a transaction's BEGIN go out in one
// pipeline with it (see Lease::on_socket for when the check may), and while the pool is busy a
// statement on the pool runs where a connection comes free (PoolCore::statement).
//
// Write jobs (DbPool::write_transaction): a whole write transaction as one blocking job. Its
// wait for the writer is one more waiter in the same FIFO; the grant runs on the blocking pool,
// so the writer passes from one job's COMMIT to the next job's BEGIN on the same thread. On
// SQLite the write jobs that stand next in line when a job is granted, or that come next in line
// before its COMMIT, run in the same transaction, each in a savepoint of its own (run_group),
// when at least two of them stand there: one sync of the write-ahead log then serves them all,
// and the order they were granted in is still the order of the line.
//
// Waiters: one FIFO of waiting acquisitions per pool, expired by a single timer armed for the
// oldest deadline, rather than a timer raced against every wait.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <sys/socket.h>

#include "db/driver.hpp"
#include "db/sql.hpp"
#include "support/async.hpp"
#include "support/blocking.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace korvel::db {

std::uint64_t driver::Connection::run(const std::string& sql, const Params& params) {
  start(sql, params);
  while (statement_open()) next_rows(64);
  return changes();
}

void driver::Connection::start_after(bool check, const char* begin, const std::string& sql, const Params& params) {
  if (check) {
    try {
      ping();
    } catch (const support::Failure& f) {
      throw PingFailed(f.message());
    }
  }
  if (begin) run(begin);
  start(sql, params);
}

namespace detail {
namespace {

// An after-connect statement that failed: the connection is closed and another one tried.
class AfterConnectFailed : public support::Failure {
 public:
  using support::Failure::Failure;
};

support::Failure timed_out() { return support::Failure("pool timed out while waiting for an open connection"); }
support::Failure pool_closed() { return support::Failure("attempted to acquire a connection on a closed pool"); }

// Where a statement may run; see the header comment.
enum class Placement { read, short_write, blocking };

std::string_view first_word(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  return sql.substr(i, j - i);
}

bool word_is(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(word[i])) != upper[i]) return false;
  }
  return true;
}

bool is_select(std::string_view sql) { return word_is(first_word(sql), "SELECT"); }

Placement placement_of(std::string_view sql, bool in_transaction) {
  auto word = first_word(sql);
  if (word_is(word, "SELECT")) return Placement::read;
  if (in_transaction && (word_is(word, "INSERT") || word_is(word, "UPDATE"))) return Placement::short_write;
  return Placement::blocking;
}

// The execution context of the calling coroutine: readers are kept per I/O context.
asio::awaitable<const void*> current_context() {
  auto ex = co_await asio::this_coro::executor;
  co_return &asio::query(ex, asio::execution::context);
}

// What a call wants of its statement; every call collects one Outcome.
enum class Want { changes, first_row, all_rows };

struct Outcome {
  std::uint64_t changes = 0;
  std::vector<Row> rows;
};

struct Statement {
  Want want;
  std::string sql;
  Params params;
};

// The statement run to its end on the calling thread; it can run again from the start when an
// inline run was deferred.
Outcome run_through(driver::Connection& c, const Statement& st) {
  Outcome out;
  c.start(st.sql, st.params);
  if (st.want == Want::first_row) {
    out.rows = c.next_rows(1);
    c.discard();
    return out;
  }
  while (c.statement_open()) {
    auto rows = c.next_rows(256);
    if (st.want == Want::all_rows) {
      out.rows.insert(out.rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
  }
  out.changes = c.changes();
  return out;
}

// The socket watches registered with one I/O context. When the context goes away (its services
// shut down before its reactor does) every watch still registered lets go of its socket, so a
// connection that outlives the context never touches the context again.
class WatchRegistry final : public asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    bool alive = true;
    std::unordered_set<class SocketWatch*> watches;
  };
  static asio::execution_context::id id;

  explicit WatchRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), state_(std::make_shared<State>()) {}
  const std::shared_ptr<State>& state() const { return state_; }
  void shutdown() override;

 private:
  std::shared_ptr<State> state_;
};
asio::execution_context::id WatchRegistry::id;

// Waits on an I/O context for a PostgreSQL connection's socket to have something to read. A
// peek at one byte, not a readiness wait: the reactor tries it at once, so data that arrived
// before the wait began is never missed, and libpq still reads every byte itself. Kept with the
// connection while it stays on the same context, so that the socket is registered once rather
// than for every statement.
class SocketWatch final : public driver::Attachment {
 public:
  SocketWatch(const asio::any_io_executor& ex, int fd, int family) : executor_(ex) {
    socket_.emplace(ex);
    socket_->assign(asio::generic::stream_protocol(family, 0), fd);
    // After the socket: the registry is then made after the reactor, and shut down before it.
    state_ = asio::use_service<WatchRegistry>(asio::query(ex, asio::execution::context)).state();
    std::lock_guard lock(state_->mutex);
    state_->watches.insert(this);
  }
  ~SocketWatch() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->alive) return;  // let go of already
    state_->watches.erase(this);
    let_go();
  }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  bool usable_on(const asio::any_io_executor& ex) {
    std::lock_guard lock(state_->mutex);
    return state_->alive && executor_ == ex;
  }

  // The address family of a libpq socket, for registering it.
  static int family_of(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? address.ss_family : AF_UNIX;
  }

  asio::awaitable<void> readable() {
    char byte;
    // End of stream or an error: libpq finds out in consume() and says what happened.
    auto [ec, n] = co_await socket_->async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek,
                                                   asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }

  // Under the registry's lock.
  void let_go() {
    error_code ignored;
    socket_->release(ignored);  // the descriptor stays libpq's
    socket_.reset();
  }

 private:
  asio::any_io_executor executor_;
  std::optional<asio::generic::stream_protocol::socket> socket_;
  std::shared_ptr<WatchRegistry::State> state_;
};

void WatchRegistry::shutdown() {
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
  for (SocketWatch* w : state_->watches) w->let_go();
  state_->watches.clear();
}

// One statement on a PostgreSQL connection in inline mode: sent at once, rows read as they come.
// `check` and `begin` go out with it (see start_after).
asio::awaitable<Outcome> run_on_socket(driver::Connection& c, SocketWatch& watch, const Statement& st, bool check,
                                       const char*& begin) {
  c.set_inline(true);
  // A statement left open by a cancelled call ends first.
  while (c.statement_open()) {
    c.discard();
    if (c.statement_open()) {
      co_await watch.readable();
      c.consume();
    }
  }
  // A BEGIN sent by a call cancelled before its answer may have started the transaction.
  if (begin && c.in_transaction()) begin = nullptr;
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

}  // namespace

// The connection slots: a count of free ones and a FIFO of waiting acquisitions. A released
// slot goes straight to the oldest waiter. One timer, armed for the oldest deadline, expires
// waiters; it fires at most once per acquire time-out while the queue is busy.
class SlotQueue : public std::enable_shared_from_this<SlotQueue> {
  struct Waiter;

 public:
  explicit SlotQueue(std::size_t slots) : free_(slots) {}

  bool try_take() {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || free_ == 0) return false;
    --free_;
    return true;
  }

  // True once a slot is ours, false at the deadline; a cancelled wait throws operation_aborted.
  asio::awaitable<bool> take(Clock::time_point deadline) {
    if (try_take()) co_return true;
    // Only trivially copyable captures: g++ 12 mishandles non-trivial temporaries in co_await.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, bool)>(
        [this, deadline](auto handler) { enqueue(std::move(handler), deadline); }, asio::use_awaitable);
  }

  // The same wait for a plain completion handler, which is invoked on its associated executor
  // with (error_code, granted). `batch`, when set, marks a waiter that the holder of a slot may
  // take along (take_batch).
  template <class Handler>
  void wait(Handler handler, Clock::time_point deadline, void* batch = nullptr) {
    enqueue(std::move(handler), deadline, batch);
  }

  // A waiter taken along by the holder of a slot: it holds no slot of its own, and its handler
  // runs (granted) once the holder calls complete().
  class Taken {
   public:
    void* batch() const { return waiter_->batch; }
    void complete() { resume(*waiter_); }

   private:
    friend class SlotQueue;
    std::shared_ptr<Waiter> waiter_;
  };

  // Takes up to `limit` waiters from the head of the line as long as each is marked `batch`:
  // they were next in line anyway, so nobody else's turn comes later for it. None when fewer
  // than `at_least` stand there.
  std::vector<Taken> take_batch(std::size_t limit, std::size_t at_least) {
    std::vector<Taken> taken;
    std::lock_guard lock(mutex_);
    std::size_t marked = 0;
    for (const auto& w : waiters_) {
      if (marked == at_least || !w->batch) break;
      ++marked;
    }
    if (marked < at_least) return taken;
    while (taken.size() < limit && !waiters_.empty() && waiters_.front()->batch) {
      auto& w = taken.emplace_back().waiter_;
      w = std::move(waiters_.front());
      waiters_.pop_front();
      w->queued = false;
      w->granted = true;
    }
    if (!taken.empty()) arm_locked();
    return taken;
  }

  // `here`: the executor of the releasing call, where a queued statement may run at once.
  void give(const asio::any_io_executor* here = nullptr) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->queued = false;
      next->granted = true;
    }
    resume(*next, next->run_where_released ? here : nullptr);
  }

  // A waiter whose grant runs `run` on the executor where the slot came free (when the releaser
  // says where that is), so that a busy connection goes straight on to its next statement on
  // the thread that watches it, without waking another thread first. Expiry and cancellation
  // reach `run` on `executor`.
  template <class Run>
  void take_then(Run run, asio::any_io_executor executor, asio::cancellation_slot cancel, Clock::time_point deadline) {
    add(std::make_unique<ResumerFor<Run>>(std::move(run)), std::move(executor), cancel, deadline, true);
  }

  // The timer goes with the pool's close, so a closed pool holds nothing of the blocking pool's
  // timer service, whenever its last owner lets it go.
  void stop_timer() {
    std::lock_guard lock(mutex_);
    ++generation_;
    armed_ = false;
    timer_.reset();
  }

 private:
  struct Resumer {
    virtual ~Resumer() = default;
    virtual void resume(error_code ec, bool granted, const asio::any_io_executor& on) = 0;
  };
  template <class Handler>
  struct ResumerFor final : Resumer {
    explicit ResumerFor(Handler h) : handler(std::move(h)) {}
    void resume(error_code ec, bool granted, const asio::any_io_executor& on) override {
      if constexpr (std::is_invocable_v<Handler&&, error_code, bool, const asio::any_io_executor&>) {
        std::move(handler)(ec, granted, on);
      } else {
        (void)on;
        std::move(handler)(ec, granted);
      }
    }
    Handler handler;
  };
  struct Waiter {
    std::unique_ptr<Resumer> handler;
    asio::any_io_executor executor;
    Clock::time_point deadline;
    error_code result;
    bool granted = false;
    bool queued = false;
    bool run_where_released = false;
    void* batch = nullptr;
    std::list<std::shared_ptr<Waiter>>::iterator position;
  };
  using Ready = std::vector<std::shared_ptr<Waiter>>;

  template <class Handler>
  void enqueue(Handler handler, Clock::time_point deadline, void* batch = nullptr) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    add(std::make_unique<ResumerFor<Handler>>(std::move(handler)), std::move(executor), slot, deadline, false, batch);
  }

  void add(std::unique_ptr<Resumer> handler, asio::any_io_executor executor, asio::cancellation_slot slot,
           Clock::time_point deadline, bool run_where_released, void* batch = nullptr) {
    auto waiter = std::make_shared<Waiter>();
    waiter->deadline = deadline;
    waiter->executor = std::move(executor);
    waiter->handler = std::move(handler);
    waiter->run_where_released = run_where_released;
    waiter->batch = batch;
    std::unique_lock lock(mutex_);
    if (waiters_.empty() && free_ > 0) {
      --free_;
      waiter->granted = true;
      lock.unlock();
      resume(*waiter);
      return;
    }
    waiter->queued = true;
    waiter->position = waiters_.insert(waiters_.end(), waiter);
    arm_locked();
    if (slot.is_connected()) {
      slot.assign([weak_queue = weak_from_this(), weak_waiter = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
        auto queue = weak_queue.lock();
        auto w = weak_waiter.lock();
        if (queue && w) queue->cancel(w);
      });
    }
  }

  void cancel(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mutex_);
      if (!waiter->queued) return;
      waiter->queued = false;
      waiters_.erase(waiter->position);
      waiter->result = asio::error::operation_aborted;
    }
    resume(*waiter);
  }

  void arm_locked() {
    if (waiters_.empty()) return;
    auto when = waiters_.front()->deadline;
    if (armed_ && armed_for_ <= when) return;
    armed_ = true;
    armed_for_ = when;
    if (!timer_) timer_.emplace(support::blocking_pool().get_executor());
    timer_->expires_at(when);
    timer_->async_wait([weak = weak_from_this(), generation = ++generation_](error_code) {
      if (auto queue = weak.lock()) queue->expire(generation);
    });
  }

  void expire(std::uint64_t generation) {
    Ready ready;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;
      armed_ = false;
      auto now = Clock::now();
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if ((*it)->deadline <= now) {
          (*it)->queued = false;
          ready.push_back(std::move(*it));
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
      arm_locked();
    }
    for (auto& w : ready) resume(*w);
  }

  // On the waiter's own executor (or `here`), never inline. Deferred: a waiter on the blocking
  // pool that is handed the slot by a job there runs next on that same thread, with no wake-up in
  // between, and so does a queued statement granted where its connection came free.
  static void resume(Waiter& w, const asio::any_io_executor* here = nullptr) {
    const asio::any_io_executor& on = here ? *here : w.executor;
    asio::defer(on, [h = std::move(w.handler), ec = w.result, granted = w.granted, on]() { h->resume(ec, granted, on); });
  }

  std::mutex mutex_;
  std::size_t free_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::optional<asio::steady_timer> timer_;  // made when first needed, on the blocking pool
  bool armed_ = false;
  Clock::time_point armed_for_;
  std::uint64_t generation_ = 0;
};

// One slot, given back on destruction.
class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<SlotQueue> q) : queue_(std::move(q)) {}
  Slot(Slot&& o) noexcept : queue_(std::move(o.queue_)) {}
  Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      release();
      queue_ = std::move(o.queue_);
    }
    return *this;
  }
  ~Slot() { release(); }
  void release(const asio::any_io_executor* here = nullptr) noexcept {
    if (auto q = std::move(queue_)) q->give(here);
  }

 private:
  std::shared_ptr<SlotQueue> queue_;
};

struct Opened {
  std::unique_ptr<driver::Connection> conn;
  Clock::time_point created;
  const void* home = nullptr;  // the I/O context whose reactor watches its socket, if any
};

// The read-only SQLite connections, kept per I/O context; one is used by one task at a time.
// Every statement on the pool outside a transaction takes one and gives it back, on every I/O
// thread at once: so no lock is shared by all of them. The count of readers in use is atomic,
// and the idle readers lie in shards chosen by context, so a thread meets only the rare other
// context that falls into its shard.
class Readers {
 public:
  struct Taken {
    Opened opened;  // empty: open a new one
    const void* context = nullptr;
  };

  explicit Readers(std::size_t limit) : limit_(limit) {}

  // A reader of `context`, or the place to open one; nothing when every reader is in use.
  std::optional<Taken> take(const void* context, std::chrono::seconds idle_timeout, std::chrono::seconds lifetime) {
    if (limit_ == 0 || closed_) return std::nullopt;
    // Counted first, then closed_ read again: close() sets closed_ before it waits for the
    // count to reach zero, so either it waits for this reader or this take sees it closed.
    if (in_use_.fetch_add(1) >= limit_ || closed_) {
      --in_use_;
      return std::nullopt;
    }
    Taken t{{}, context};
    std::vector<std::unique_ptr<driver::Connection>> stale;
    {
      Shard& shard = shard_of(context);
      std::lock_guard lock(shard.mutex);
      auto now = Clock::now();
      for (auto it = shard.idle.end(); it != shard.idle.begin();) {
        --it;
        if (it->context != context) continue;
        if (now - it->since >= idle_timeout || now - it->opened.created >= lifetime) {
          stale.push_back(std::move(it->opened.conn));
          it = shard.idle.erase(it);
          continue;
        }
        t.opened = std::move(it->opened);
        shard.idle.erase(it);
        break;
      }
    }
    open_ -= stale.size();
    if (!t.opened.conn) ++open_;
    close_later(std::move(stale));
    return t;
  }

  void give_back(Taken t, bool keep) {
    std::vector<std::unique_ptr<driver::Connection>> gone;
    if (keep && !closed_ && t.opened.conn) {
      Shard& shard = shard_of(t.context);
      std::lock_guard lock(shard.mutex);
      shard.idle.push_back(Idle{std::move(t.opened), Clock::now(), t.context});
    } else {
      if (t.opened.conn) gone.push_back(std::move(t.opened.conn));
      --open_;
    }
    --in_use_;
    close_later(std::move(gone));
  }

  // Refuses further readers and completes once every reader has come back and been closed.
  asio::awaitable<void> close() {
    closed_ = true;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (in_use_ > 0) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto gone = std::make_shared<std::vector<std::unique_ptr<driver::Connection>>>(take_all_idle());
    open_ -= gone->size();
    auto job = [gone]() { gone->clear(); };
    co_await support::run_blocking(std::move(job));
  }

  std::size_t open() const { return open_; }

  ~Readers() { close_later(take_all_idle()); }

 private:
  struct Idle {
    Opened opened;
    Clock::time_point since;
    const void* context;
  };
  struct Shard {
    std::mutex mutex;
    std::vector<Idle> idle;
  };
  static constexpr std::size_t shard_count = 16;

  Shard& shard_of(const void* context) {
    const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context));
    return shards_[(key * 0x9E3779B97F4A7C15ull) >> 60];
  }

  std::vector<std::unique_ptr<driver::Connection>> take_all_idle() {
    std::vector<std::unique_ptr<driver::Connection>> all;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      for (auto& idle : shard.idle) all.push_back(std::move(idle.opened.conn));
      shard.idle.clear();
    }
    return all;
  }

  // Closing may checkpoint: never on the thread that happened to drop the reader.
  static void close_later(std::vector<std::unique_ptr<driver::Connection>> conns) {
    if (conns.empty()) return;
    asio::post(support::blocking_pool(), [c = std::make_shared<decltype(conns)>(std::move(conns))]() { c->clear(); });
  }

  const std::size_t limit_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> in_use_{0};
  std::atomic<std::size_t> open_{0};
  std::array<Shard, shard_count> shards_;
};

// At most this many write jobs share one transaction, so that none waits long for the others.
constexpr std::size_t max_write_group = 16;
// Jobs are taken along only when at least this many stand in line. A single one waiting follows
// on its own: taken along, it would wait for the running job's statements and share its commit,
// and then both requests would prepare their next jobs at the same moment while the writer sat
// idle. That is the pattern of the two sync permits, where two transfers in turn keep the
// writer busier than two in step (64 KiB uploads a few per cent faster in alternating runs).
// A longer line saves a sync per job it takes.
constexpr std::size_t min_write_line = 2;

// A job that needs the writer (DbPool::write_transaction), and what became of it.
struct WriteJob {
  std::function<void(Batch&)> work;
  const char* begin = "BEGIN";
  Clock::time_point start;
  std::exception_ptr failure;
  bool done = false;
  // Set when the job could not run where the slot was granted: the slot is held, and the
  // connection is still to be found on the way every lease finds it.
  std::optional<Slot> slot;
};

// Leaves `c` clean after a failure. Should the rollback fail too, the pool sees the connection
// still in its transaction and rolls back or closes it.
void roll_back_quietly(driver::Connection& c) noexcept {
  try {
    c.discard();
    if (c.in_transaction()) c.run("ROLLBACK");
  } catch (const std::exception&) {
  }
}

// One write job in a transaction of its own: committed when its work returns, rolled back when
// it throws, the exception passed on.
void run_alone(driver::Connection& c, WriteJob& job) {
  c.run(job.begin);
  try {
    Batch batch(c);
    job.work(batch);
    c.run("COMMIT");
  } catch (...) {
    roll_back_quietly(c);
    throw;
  }
}

// Undoes the statements of the last job since its savepoint; false when there is no transaction
// left to keep (SQLite gave it up on an I/O or memory error) or the undo failed.
bool undo_savepoint(driver::Connection& c) noexcept {
  try {
    c.discard();
    if (!c.in_transaction()) return false;
    c.run("ROLLBACK TO write_job");
    c.run("RELEASE write_job");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Write jobs that were next in line for the writer share one transaction, so one commit and one
// sync of the write-ahead log serve them all. Each job after the first runs in a savepoint, so
// one that fails undoes only its own statements and gets only its own exception; the others
// commit as if each had run alone, one after the other in their order. When the commit fails, or
// SQLite gives the whole transaction up, every job whose statements were in it fails: none is
// reported committed. `take_more` appends the jobs that have come next in line meanwhile.
void run_group(driver::Connection& c, std::vector<WriteJob*>& jobs,
               const std::function<bool(std::vector<WriteJob*>&)>& take_more) {
  std::vector<WriteJob*> uncommitted;
  bool open = false;
  std::size_t next = 0;
  do {
    for (; next < jobs.size(); ++next) {
      WriteJob& job = *jobs[next];
      const bool shares = !uncommitted.empty();
      try {
        if (!open) {
          c.run(job.begin);
          open = true;
        }
        if (shares) c.run("SAVEPOINT write_job");
        Batch batch(c);
        job.work(batch);
        if (shares) c.run("RELEASE write_job");
        uncommitted.push_back(&job);
      } catch (...) {
        job.failure = std::current_exception();
        if (!open || !shares || !undo_savepoint(c)) {
          roll_back_quietly(c);
          open = false;
          auto lost = std::make_exception_ptr(
              support::Failure("write transaction rolled back by the failure of a job that shared it"));
          for (WriteJob* other : uncommitted) other->failure = lost;
          uncommitted.clear();
        }
      }
    }
  } while (take_more(jobs));
  if (!open) return;
  if (uncommitted.empty()) {
    roll_back_quietly(c);
    return;
  }
  try {
    c.run("COMMIT");
  } catch (...) {
    auto failure = std::current_exception();
    roll_back_quietly(c);
    for (WriteJob* job : uncommitted) job->failure = failure;
  }
}

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(ConnectTarget t, PoolOptions o)
      : target(std::move(t)),
        options(std::move(o)),
        slot_count(std::max<std::size_t>(1, options.max_connections)),
        slots(std::make_shared<SlotQueue>(slot_count)),
        readers(target.kind == Kind::sqlite ? options.readers : 0) {}

  ~PoolCore() {
    slots->stop_timer();
    // Closing may write (an SQLite checkpoint); keep it off whatever thread dropped the pool.
    if (!idle_.empty()) {
      asio::post(support::blocking_pool(), [conns = std::move(idle_)]() mutable { conns.clear(); });
    }
  }

  asio::awaitable<std::unique_ptr<Lease>> acquire();
  // One PostgreSQL statement on a connection taken for it alone. While the pool is busy the
  // statement waits in line with every other acquisition and then runs where a connection came
  // free; see take_then.
  asio::awaitable<Outcome> statement(Statement st);
  // An idle connection still to be pinged (`unchecked` set) or a new one.
  asio::awaitable<Opened> next_connection(Clock::time_point deadline, bool& unchecked);
  asio::awaitable<Opened> connect_new(Clock::time_point deadline, bool reader);
  asio::awaitable<void> drop(std::unique_ptr<driver::Connection> conn);
  // `here`: the executor of the returning call, when it is the one that watched the connection.
  void give_back(Opened opened, Slot slot, bool abandon, const asio::any_io_executor* here) noexcept;
  asio::awaitable<void> close();

  // Runs `work` in a write transaction on a connection taken in the slots' order, on the
  // blocking pool; see DbPool::write_transaction.
  asio::awaitable<void> run_on_writer(std::function<void(Batch&)> work, const char* begin);

  // Runs `job` on a reader of the calling I/O context: nothing when no reader is free, so the
  // caller goes to the writer instead.
  template <class F>
  asio::awaitable<std::optional<std::invoke_result_t<F&, driver::Connection&>>> read(F job);

  std::size_t idle_count() {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

  const ConnectTarget target;
  const PoolOptions options;
  const std::size_t slot_count;
  std::shared_ptr<SlotQueue> slots;
  Readers readers;
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> open{0};

  Clock::time_point inline_deadline() const { return Clock::now() + options.inline_limit; }

 private:
  struct Idle {
    Opened opened;
    Clock::time_point since;
  };

  asio::awaitable<std::unique_ptr<Lease>> lease_for(Slot slot, Clock::time_point start, Clock::time_point deadline);
  asio::awaitable<Outcome> run_granted(Statement st, Clock::time_point start, Clock::time_point deadline);

  // The most recently idle connection, preferably one already watched on `home`.
  std::optional<Idle> take_idle(const void* home = nullptr) {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::nullopt;
    auto pick = idle_.end() - 1;
    if (home) {
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->opened.home == home) {
          pick = std::prev(it.base());
          break;
        }
      }
    }
    Idle i = std::move(*pick);
    idle_.erase(pick);
    return i;
  }
  void put_idle(Opened opened) {
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(opened), Clock::now()});
  }
  bool worn_out(const Opened& o, Clock::time_point now) const { return now - o.created >= options.max_lifetime; }
  void warn_if_slow(Clock::time_point start) const;

  template <class Handler>
  void start_write_job(Handler handler, WriteJob* state, Clock::time_point deadline, Clock::time_point start);
  void run_write_job(WriteJob& state, Slot slot, Clock::time_point start);
  void give_back_here(Opened opened, Slot slot) noexcept;

  std::mutex mutex_;
  std::vector<Idle> idle_;
};

class Lease {
 public:
  Lease(std::shared_ptr<PoolCore> core, Opened opened, Slot slot, bool unchecked, Clock::time_point deadline)
      : core_(std::move(core)),
        opened_(std::move(opened)),
        slot_(std::move(slot)),
        unchecked_(unchecked),
        deadline_(deadline) {}
  ~Lease() {
    core_->give_back(std::move(opened_), std::move(slot_), abandon_, watch_executor_ ? &watch_executor_ : nullptr);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Kind kind() const { return core_->target.kind; }

  // A transaction's BEGIN runs in the same job as its first statement (or its COMMIT). Until it
  // has succeeded it stays pending, so no statement of the transaction runs outside it.
  void defer_begin(const char* sql) { begin_ = sql; }

  // A statement still open when the lease goes back (a stream its reader left) is stopped
  // rather than read to its end.
  void abandon_open_statement() { abandon_ = true; }

  bool in_transaction() const { return begin_ || (opened_.conn && opened_.conn->in_transaction()); }

  // One statement of a call, wherever its kind and placement allow; see the header comment.
  asio::awaitable<Outcome> statement(Statement st) {
    if (kind() == Kind::postgres) co_return co_await on_socket(st);
    auto placement = placement_of(st.sql, in_transaction());
    auto job = [st = std::move(st)](driver::Connection& c) { return run_through(c, st); };
    co_return co_await run(placement, std::move(job));
  }

  // Runs `f` on the held connection where `placement` allows; see the header comment.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, driver::Connection&>> run(Placement placement, F f) {
    using Result = std::invoke_result_t<F&, driver::Connection&>;
    auto start_transaction = [this](driver::Connection& c) {
      if (!begin_) return;
      c.run(begin_);
      begin_ = nullptr;
    };
    if (kind() == Kind::sqlite && placement != Placement::blocking) {
      co_await check_inline();
      driver::Connection& c = *opened_.conn;
      std::optional<Result> result;
      try {
        c.set_inline(true, placement == Placement::read ? std::optional(core_->inline_deadline()) : std::nullopt);
        start_transaction(c);
        result.emplace(f(c));
      } catch (const driver::Deferred&) {
        // Stopped before it had any effect: run it where it may wait, below.
      }
      if (result) co_return std::move(*result);
    }
    while (unchecked_) {
      unchecked_ = false;
      driver::Connection* c = opened_.conn.get();
      // Empty when the ping failed: the statement has not run and `f` is still whole.
      auto checked = [c, &f, &start_transaction]() -> std::optional<Result> {
        c->set_inline(false);
        try {
          c->ping();
        } catch (const std::exception&) {
          return std::nullopt;
        }
        start_transaction(*c);
        return f(*c);
      };
      auto outcome = co_await support::run_blocking(std::move(checked));
      if (outcome) co_return std::move(*outcome);
      co_await core_->drop(std::move(opened_.conn));
      opened_ = co_await core_->next_connection(deadline_, unchecked_);
    }
    driver::Connection* c = opened_.conn.get();
    auto job = [c, f = std::move(f), start_transaction]() mutable {
      c->set_inline(false);
      start_transaction(*c);
      return f(*c);
    };
    co_return co_await support::run_blocking(std::move(job));
  }

 private:
  asio::awaitable<Outcome> on_socket(const Statement& st) {
    auto ex = co_await asio::this_coro::executor;
    bool stale_retried = false;
    for (;;) {
      SocketWatch& watch = watch_on(ex);
      // The check of a reused connection goes out in the statement's round trip when losing
      // the connection would undo the statement anyway (a read, or the start of a transaction):
      // then a statement whose check failed can run again elsewhere. Any other statement waits
      // for the check's own round trip.
      const bool with_check = unchecked_ && (begin_ || is_select(st.sql));
      if (unchecked_ && !with_check) {
        unchecked_ = false;
        bool works = true;
        try {
          const Statement ping{Want::changes, "", {}};
          const char* no_begin = nullptr;
          co_await run_on_socket(*opened_.conn, watch, ping, false, no_begin);
        } catch (const support::Failure&) {
          works = false;
        }
        if (!works) {
          co_await replace_connection();
          continue;
        }
      }
      unchecked_ = false;
      bool check_failed = false;
      try {
        auto out = co_await run_on_socket(*opened_.conn, watch, st, with_check, begin_);
        settle_begin();
        co_return out;
      } catch (const driver::PingFailed&) {
        check_failed = true;
      } catch (const driver::Stale&) {
        // Prepared before the schema changed; it did not run, and runs once more as prepared now.
        if (stale_retried) throw;
        stale_retried = true;
      } catch (...) {
        settle_begin();
        throw;
      }
      if (check_failed) co_await replace_connection();
    }
  }

  // BEGIN went out with the statement: it is no longer pending once the transaction is open.
  void settle_begin() {
    auto& c = *opened_.conn;
    if (begin_ && !c.statement_open() && c.in_transaction()) begin_ = nullptr;
  }

  // The held connection's watch on `ex`, registered there when it was not yet.
  SocketWatch& watch_on(const asio::any_io_executor& ex) {
    auto& c = *opened_.conn;
    auto* watch = static_cast<SocketWatch*>(c.attachment.get());
    if (!watch || !watch->usable_on(ex)) {
      c.attachment.reset();
      auto fresh = std::make_unique<SocketWatch>(ex, c.socket(), SocketWatch::family_of(c.socket()));
      watch = fresh.get();
      c.attachment = std::move(fresh);
    }
    watch_executor_ = ex;
    opened_.home = &asio::query(ex, asio::execution::context);
    return *watch;
  }

  asio::awaitable<void> replace_connection() {
    co_await core_->drop(std::move(opened_.conn));
    opened_ = co_await core_->next_connection(deadline_, unchecked_);
  }

  // An SQLite connection from the idle set is checked in place: the ping never leaves memory.
  asio::awaitable<void> check_inline() {
    while (unchecked_) {
      unchecked_ = false;
      bool works = true;
      try {
        opened_.conn->ping();
      } catch (const std::exception&) {
        works = false;
      }
      if (works) co_return;
      co_await core_->drop(std::move(opened_.conn));
      opened_ = co_await core_->next_connection(deadline_, unchecked_);
    }
  }

  std::shared_ptr<PoolCore> core_;
  Opened opened_;
  Slot slot_;
  bool unchecked_;
  Clock::time_point deadline_;
  const char* begin_ = nullptr;
  bool abandon_ = false;
  asio::any_io_executor watch_executor_;  // where the connection's socket was last watched
};

asio::awaitable<std::unique_ptr<Lease>> PoolCore::acquire() {
  auto start = Clock::now();
  if (closed) throw pool_closed();
  auto deadline = start + options.acquire_timeout;
  if (!slots->try_take() && !co_await slots->take(deadline)) throw timed_out();
  Slot slot(slots);
  co_return co_await lease_for(std::move(slot), start, deadline);
}

asio::awaitable<std::unique_ptr<Lease>> PoolCore::lease_for(Slot slot, Clock::time_point start,
                                                            Clock::time_point deadline) {
  if (closed) throw pool_closed();
  bool unchecked = false;
  Opened opened = co_await next_connection(deadline, unchecked);
  warn_if_slow(start);
  co_return std::make_unique<Lease>(shared_from_this(), std::move(opened), std::move(slot), unchecked, deadline);
}

// The slot is waited for with a completion that lands on the blocking pool: there the job runs at
// once on an idle SQLite writer, so one write job follows the previous one's commit on the same
// thread (the slot's hand-over is deferred), with no hop through an I/O thread in between. When
// no idle writer is there (first use, closed after its lifetime, failed check) the slot comes
// back to the coroutine, which finds a connection as every lease does and runs the job on it.
asio::awaitable<void> PoolCore::run_on_writer(std::function<void(Batch&)> work, const char* begin) {
  auto start = Clock::now();
  if (closed) throw pool_closed();
  auto deadline = start + options.acquire_timeout;
  auto state = std::make_shared<WriteJob>();
  state->work = std::move(work);
  state->begin = begin;
  state->start = start;
  std::unique_ptr<Lease> lease;
  if (target.kind == Kind::sqlite) {
    // Only trivially copyable captures: g++ 12 mishandles non-trivial temporaries in co_await.
    // The job state lives in this frame, which resumes only once the grant is done with it.
    WriteJob* job_state = state.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [this, job_state, deadline, start](auto handler) {
          start_write_job(std::move(handler), job_state, deadline, start);
        },
        asio::use_awaitable);
    if (state->failure) std::rethrow_exception(state->failure);
    if (state->done) co_return;
    bool unchecked = false;
    Opened opened = co_await next_connection(deadline, unchecked);
    lease = std::make_unique<Lease>(shared_from_this(), std::move(opened), std::move(*state->slot), unchecked, deadline);
  } else {
    lease = co_await acquire();
  }
  auto run = [&job = *state](driver::Connection& c) {
    run_alone(c, job);
    return true;
  };
  co_await lease->run(Placement::blocking, std::move(run));
}

template <class Handler>
void PoolCore::start_write_job(Handler handler, WriteJob* state, Clock::time_point deadline, Clock::time_point start) {
  auto cancel = asio::get_associated_cancellation_slot(handler);
  // The waiting coroutine's context keeps running until the completion is back on it.
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  auto finish = [handler = std::move(handler), work = std::move(work)](error_code ec) mutable {
    auto ex = work;
    asio::post(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  };
  auto on_grant = [self = shared_from_this(), state, start, finish = std::move(finish)](error_code ec,
                                                                                        bool granted) mutable {
    if (!ec && !granted) state->failure = std::make_exception_ptr(timed_out());
    // A job taken along by another's grant has run already, in that job's transaction.
    if (!ec && granted && !state->done) self->run_write_job(*state, Slot(self->slots), start);
    finish(ec);
  };
  slots->wait(asio::bind_cancellation_slot(
                  cancel, asio::bind_executor(support::blocking_pool().get_executor(), std::move(on_grant))),
              deadline, state);
}

// On the blocking pool, holding the slot.
void PoolCore::run_write_job(WriteJob& state, Slot slot, Clock::time_point start) {
  warn_if_slow(start);
  if (closed) {
    state.failure = std::make_exception_ptr(pool_closed());
    return;
  }
  while (auto idle = take_idle()) {
    auto now = Clock::now();
    bool usable = !worn_out(idle->opened, now) && now - idle->since < options.idle_timeout;
    if (usable) {
      try {
        idle->opened.conn->set_inline(false);
        idle->opened.conn->ping();
      } catch (const std::exception&) {
        usable = false;
      }
    }
    if (!usable) {
      idle->opened.conn.reset();  // on this thread: closing may checkpoint
      --open;
      continue;
    }
    std::vector<WriteJob*> jobs{&state};
    std::vector<SlotQueue::Taken> taken;
    auto take_more = [&](std::vector<WriteJob*>& group) {
      if (group.size() >= max_write_group) return false;
      auto more = slots->take_batch(max_write_group - group.size(), min_write_line);
      for (auto& t : more) {
        auto* job = static_cast<WriteJob*>(t.batch());
        warn_if_slow(job->start);
        group.push_back(job);
        taken.push_back(std::move(t));
      }
      return !more.empty();
    };
    run_group(*idle->opened.conn, jobs, take_more);
    for (WriteJob* job : jobs) job->done = true;
    give_back_here(std::move(idle->opened), std::move(slot));
    for (auto& t : taken) t.complete();
    return;
  }
  state.slot = std::move(slot);
}

// give_back for a caller already on the blocking pool: the same checks, done in place.
void PoolCore::give_back_here(Opened opened, Slot slot) noexcept {
  auto& c = *opened.conn;
  bool keep = !closed && c.healthy() && !worn_out(opened, Clock::now());
  if (keep) {
    try {
      c.discard();
      if (c.in_transaction()) c.run("ROLLBACK");
    } catch (const std::exception&) {
      keep = false;
    }
  }
  if (keep && !closed) {
    put_idle(std::move(opened));
  } else {
    opened.conn.reset();
    --open;
  }
  slot.release();
}

asio::awaitable<Outcome> PoolCore::run_granted(Statement st, Clock::time_point start, Clock::time_point deadline) {
  Slot slot(slots);
  auto lease = co_await lease_for(std::move(slot), start, deadline);
  co_return co_await lease->statement(std::move(st));
}

asio::awaitable<Outcome> PoolCore::statement(Statement st) {
  auto start = Clock::now();
  if (closed) throw pool_closed();
  auto deadline = start + options.acquire_timeout;
  if (slots->try_take()) {
    Slot slot(slots);
    auto lease = co_await lease_for(std::move(slot), start, deadline);
    co_return co_await lease->statement(std::move(st));
  }
  // Only trivially copyable captures: g++ 12 mishandles non-trivial temporaries in co_await.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Outcome)>(
      [this, pending = &st, start, deadline](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto cancel = asio::get_associated_cancellation_slot(handler);
        auto run = [core = shared_from_this(), st = std::move(*pending), start, deadline,
                    handler = std::move(handler)](error_code ec, bool granted, const asio::any_io_executor& on) mutable {
          if (ec || !granted) {
            // On the waiter's own executor.
            std::move(handler)(ec ? std::make_exception_ptr(boost::system::system_error(ec))
                                  : std::make_exception_ptr(timed_out()),
                               Outcome{});
            return;
          }
          asio::co_spawn(on, core->run_granted(std::move(st), start, deadline),
                         [handler = std::move(handler)](std::exception_ptr e, Outcome out) mutable {
                           auto back = asio::get_associated_executor(handler);
                           asio::post(back, [h = std::move(handler), e, out = std::move(out)]() mutable {
                             std::move(h)(e, std::move(out));
                           });
                         });
        };
        slots->take_then(std::move(run), std::move(executor), cancel, deadline);
      },
      asio::use_awaitable);
}

template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&, driver::Connection&>>> PoolCore::read(F job) {
  using Result = std::invoke_result_t<F&, driver::Connection&>;
  if (closed) throw pool_closed();
  const void* context = co_await current_context();
  auto taken = readers.take(context, options.idle_timeout, options.max_lifetime);
  if (!taken) co_return std::nullopt;
  if (!taken->opened.conn) {
    try {
      taken->opened = co_await connect_new(Clock::now() + options.acquire_timeout, true);
    } catch (const support::Failure&) {
      // The writer reports whatever is wrong with the database.
      readers.give_back(std::move(*taken), false);
      co_return std::nullopt;
    } catch (...) {
      // Cut off (a request's time limit) while the open waited in the blocking pool: the place
      // goes back, or close() would wait for it forever.
      readers.give_back(std::move(*taken), false);
      throw;
    }
  }
  driver::Connection& c = *taken->opened.conn;
  std::optional<Result> result;
  std::exception_ptr failure;
  try {
    c.set_inline(true, inline_deadline());
    result.emplace(job(c));
  } catch (const driver::Deferred&) {
  } catch (...) {
    failure = std::current_exception();
  }
  if (!result && !failure) {
    auto slow = [&c, &job]() {
      c.set_inline(false);
      return job(c);
    };
    try {
      result.emplace(co_await support::run_blocking(std::move(slow)));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  readers.give_back(std::move(*taken), true);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(result);
}

asio::awaitable<Opened> PoolCore::next_connection(Clock::time_point deadline, bool& unchecked) {
  const void* here = target.kind == Kind::postgres ? co_await current_context() : nullptr;
  while (auto idle = take_idle(here)) {
    auto now = Clock::now();
    if (worn_out(idle->opened, now) || now - idle->since >= options.idle_timeout) {
      co_await drop(std::move(idle->opened.conn));
      continue;
    }
    unchecked = true;
    co_return std::move(idle->opened);
  }
  unchecked = false;
  auto opened = co_await connect_new(deadline, false);
  ++open;
  co_return opened;
}

asio::awaitable<Opened> PoolCore::connect_new(Clock::time_point deadline, bool reader) {
  auto backoff = std::chrono::milliseconds(10);
  auto cap = std::max(std::chrono::milliseconds(1),
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) / 5);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
    auto job = [t = target, statements = options.after_connect, left, reader]() {
      std::unique_ptr<driver::Connection> c =
          t.kind == Kind::postgres ? driver::open_postgres(t.location, left)
                                   : (reader ? driver::open_sqlite_reader(t.location) : driver::open_sqlite(t.location));
      for (const auto& sql : statements) {
        try {
          c->run(sql);
        } catch (const support::Failure& f) {
          throw AfterConnectFailed(f.message());
        }
      }
      return c;
    };
    std::string why;
    bool hook_failed = false;
    try {
      auto conn = co_await support::run_blocking(std::move(job));
      co_return Opened{std::move(conn), Clock::now()};
    } catch (const driver::Refused& r) {
      why = r.message();
    } catch (const AfterConnectFailed& f) {
      why = f.message();
      hook_failed = true;
    }
    if (hook_failed && options.error) options.error("after-connect step failed", why);
    auto now = Clock::now();
    if (now >= deadline) throw timed_out();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::min<Clock::duration>(backoff, deadline - now));
    co_await timer.async_wait(asio::use_awaitable);
    backoff = std::min(backoff * 2, cap);
    if (Clock::now() >= deadline) throw timed_out();
  }
}

void PoolCore::give_back(Opened opened, Slot slot, bool abandon, const asio::any_io_executor* here) noexcept {
  if (!opened.conn) return;
  auto& c = *opened.conn;
  bool keep = !closed && c.healthy() && !worn_out(opened, Clock::now());
  if (keep && !c.statement_open() && !c.in_transaction()) {
    put_idle(std::move(opened));
    slot.release(here);  // after the connection is idle, for the next in line
    return;
  }
  // A rollback or a close is I/O: do it on the blocking pool, then give the slot back.
  struct Job {
    std::shared_ptr<PoolCore> core;
    Opened opened;
    Slot slot;
    bool keep;
    bool abandon;
  };
  auto job = std::make_shared<Job>(Job{shared_from_this(), std::move(opened), std::move(slot), keep, abandon});
  asio::post(support::blocking_pool(), [job]() {
    auto& conn = job->opened.conn;
    if (job->keep) {
      try {
        conn->set_inline(false);
        if (job->abandon) {
          conn->abandon();
          job->keep = conn->healthy();
        } else {
          conn->discard();
        }
        if (job->keep && conn->in_transaction()) conn->run("ROLLBACK");
      } catch (const std::exception&) {
        job->keep = false;
      }
    }
    if (job->keep && !job->core->closed) {
      job->core->put_idle(std::move(job->opened));
    } else {
      conn.reset();
      --job->core->open;
    }
    job->slot.release();
  });
}

asio::awaitable<void> PoolCore::drop(std::unique_ptr<driver::Connection> conn) {
  auto job = [c = std::shared_ptr<driver::Connection>(std::move(conn))]() mutable { c.reset(); };
  co_await support::run_blocking(std::move(job));
  --open;
}

asio::awaitable<void> PoolCore::close() {
  closed = true;
  co_await readers.close();
  // Every slot back means every connection in use has been returned and closed.
  std::vector<Slot> all;
  for (std::size_t i = 0; i < slot_count; ++i) {
    co_await slots->take(Clock::time_point::max());
    all.emplace_back(slots);
  }
  slots->stop_timer();
  while (auto idle = take_idle()) co_await drop(std::move(idle->opened.conn));
}

void PoolCore::warn_if_slow(Clock::time_point start) const {
  auto took = Clock::now() - start;
  if (took < options.slow_acquire || !options.warn) return;
  char text[64];
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(took).count());
  options.warn("slow connection acquire", text);
}

}  // namespace detail

// ---- SqlRunner ----

SqlRunner::SqlRunner(std::unique_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
SqlRunner::SqlRunner(SqlRunner&&) noexcept = default;
SqlRunner& SqlRunner::operator=(SqlRunner&&) noexcept = default;
SqlRunner::~SqlRunner() = default;

namespace {

using detail::Placement;

detail::Lease& held(const std::unique_ptr<detail::Lease>& lease) {
  if (!lease) throw support::Failure("the connection of this handle was already given back");
  return *lease;
}

support::Failure no_row() {
  return support::Failure("no rows returned by a query that expected to return at least one row");
}

using detail::Outcome;
using detail::Statement;
using detail::Want;

std::optional<Row> first_of(Outcome out) {
  if (out.rows.empty()) return std::nullopt;
  return std::move(out.rows.front());
}

}  // namespace

Kind SqlRunner::kind() const { return held(lease_).kind(); }

asio::awaitable<std::uint64_t> SqlRunner::execute_with(std::string sql, Params params) {
  // Named: g++ 12 destroys a braced temporary inside co_await twice.
  Statement st{Want::changes, std::move(sql), std::move(params)};
  auto out = co_await held(lease_).statement(std::move(st));
  co_return out.changes;
}

asio::awaitable<std::optional<Row>> SqlRunner::fetch_optional_with(std::string sql, Params params) {
  // Named: g++ 12 destroys a braced temporary inside co_await twice.
  Statement st{Want::first_row, std::move(sql), std::move(params)};
  auto out = co_await held(lease_).statement(std::move(st));
  co_return first_of(std::move(out));
}

asio::awaitable<Row> SqlRunner::fetch_one_with(std::string sql, Params params) {
  auto row = co_await fetch_optional_with(std::move(sql), std::move(params));
  if (!row) throw no_row();
  co_return std::move(*row);
}

asio::awaitable<Value> SqlRunner::fetch_scalar_with(std::string sql, Params params) {
  auto row = co_await fetch_one_with(std::move(sql), std::move(params));
  co_return row.at(0);
}

asio::awaitable<std::vector<Row>> SqlRunner::fetch_all_with(std::string sql, Params params) {
  // Named: g++ 12 destroys a braced temporary inside co_await twice.
  Statement st{Want::all_rows, std::move(sql), std::move(params)};
  auto out = co_await held(lease_).statement(std::move(st));
  co_return std::move(out.rows);
}

asio::awaitable<std::uint64_t> SqlRunner::for_each_row(std::string sql, std::function<void(Row&)> each) {
  auto job = [sql = std::move(sql), each = std::move(each)](driver::Connection& c) {
    c.start(sql, {});
    std::uint64_t count = 0;
    try {
      while (c.statement_open()) {
        for (Row& row : c.next_rows(1)) {
          each(row);
          ++count;
        }
      }
    } catch (...) {
      // The rest of a long result is not waited for.
      c.abandon();
      throw;
    }
    return count;
  };
  // A row callback may take as long as it likes: on the blocking pool, start to end.
  co_return co_await held(lease_).run(Placement::blocking, std::move(job));
}

asio::awaitable<RowStream> SqlRunner::stream_with(std::string sql, Params params) {
  // A stream's statement stays open between batches: it cannot start over elsewhere.
  auto job = [sql = std::move(sql), params = std::move(params)](driver::Connection& c) {
    c.start(sql, params);
    return true;
  };
  co_await held(lease_).run(Placement::blocking, std::move(job));
  lease_->abandon_open_statement();
  co_return RowStream(lease_.get());
}

// ---- RowStream ----

RowStream::RowStream(detail::Lease* lease) : lease_(lease) {}
RowStream::RowStream(RowStream&&) noexcept = default;
RowStream& RowStream::operator=(RowStream&&) noexcept = default;
RowStream::~RowStream() = default;

asio::awaitable<std::optional<Row>> RowStream::next() {
  if (index_ < batch_.size()) co_return std::move(batch_[index_++]);
  if (done_ || !lease_) co_return std::nullopt;
  auto job = [](driver::Connection& c) { return c.next_rows(128); };
  batch_ = co_await lease_->run(Placement::blocking, std::move(job));
  index_ = 0;
  if (batch_.empty()) {
    done_ = true;
    co_return std::nullopt;
  }
  co_return std::move(batch_[index_++]);
}

// ---- Transaction and PooledConnection ----

Transaction::Transaction(std::unique_ptr<detail::Lease> lease) : SqlRunner(std::move(lease)) {}
Transaction::Transaction(Transaction&&) noexcept = default;
Transaction& Transaction::operator=(Transaction&&) noexcept = default;
Transaction::~Transaction() = default;

asio::awaitable<void> Transaction::commit() {
  co_await execute("COMMIT");
  lease_.reset();  // back to the pool at once, so the caller may take it again
}

asio::awaitable<void> Transaction::rollback() {
  co_await execute("ROLLBACK");
  lease_.reset();
}

PooledConnection::PooledConnection(std::unique_ptr<detail::Lease> lease) : SqlRunner(std::move(lease)) {}
PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;
PooledConnection& PooledConnection::operator=(PooledConnection&&) noexcept = default;
PooledConnection::~PooledConnection() = default;

asio::awaitable<Transaction> PooledConnection::begin(BeginMode mode) && {
  const char* sql = mode == BeginMode::write && held(lease_).kind() == Kind::sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
  held(lease_).defer_begin(sql);
  co_return Transaction(std::move(lease_));
}

// ---- DbPool ----

asio::awaitable<DbPool> DbPool::connect(ConnectTarget target, PoolOptions options) {
  if (target.kind == Kind::postgres) driver::check_postgres_url(target.location);
  auto core = std::make_shared<detail::PoolCore>(std::move(target), std::move(options));
  // The first connection waits in the idle set, proving the target works.
  { auto first = co_await core->acquire(); }
  co_return DbPool(std::move(core));
}

namespace {

detail::PoolCore& core_of(const std::shared_ptr<detail::PoolCore>& core) {
  if (!core) throw support::Failure("no database pool");
  return *core;
}

}  // namespace

Kind DbPool::kind() const { return core_of(core_).target.kind; }

asio::awaitable<PooledConnection> DbPool::acquire() {
  auto lease = co_await core_of(core_).acquire();
  co_return PooledConnection(std::move(lease));
}

asio::awaitable<Transaction> DbPool::begin(BeginMode mode) {
  auto conn = co_await acquire();
  co_return co_await std::move(conn).begin(mode);
}

asio::awaitable<void> DbPool::write_transaction(std::function<void(Batch&)> work) {
  detail::PoolCore& core = core_of(core_);
  const char* begin = core.target.kind == Kind::sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
  co_await core.run_on_writer(std::move(work), begin);
}

asio::awaitable<bool> DbPool::read_together(std::function<void(Batch&)> work) {
  detail::PoolCore& core = core_of(core_);
  if (core.target.kind != Kind::sqlite) co_return false;
  auto job = [&work](driver::Connection& c) {
    c.run("BEGIN");
    try {
      Batch batch(c);
      work(batch);
      c.run("COMMIT");
    } catch (...) {
      detail::roll_back_quietly(c);
      throw;
    }
    return true;
  };
  co_return (co_await core.read(std::move(job))).has_value();
}

// ---- Batch ----

Kind Batch::kind() const { return connection_.kind(); }

std::uint64_t Batch::execute_with(const std::string& sql, const Params& params) { return connection_.run(sql, params); }

std::optional<Row> Batch::fetch_optional_with(const std::string& sql, const Params& params) {
  connection_.start(sql, params);
  auto rows = connection_.next_rows(1);
  connection_.discard();
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

Row Batch::fetch_one_with(const std::string& sql, const Params& params) {
  auto row = fetch_optional_with(sql, params);
  if (!row) throw no_row();
  return std::move(*row);
}

namespace {

// One statement on the pool: an SQLite SELECT on a reader when one is free, anything else on a
// connection taken for it alone.
asio::awaitable<Outcome> on_pool(detail::PoolCore& core, DbPool& pool, Statement st) {
  if (core.target.kind == Kind::postgres) co_return co_await core.statement(std::move(st));
  if (detail::is_select(st.sql)) {
    auto job = [&st](driver::Connection& c) { return detail::run_through(c, st); };
    if (auto done = co_await core.read(std::move(job))) co_return std::move(*done);
  }
  auto conn = co_await pool.acquire();
  Outcome out;
  switch (st.want) {
    case Want::changes:
      out.changes = co_await conn.execute_with(std::move(st.sql), std::move(st.params));
      break;
    case Want::first_row:
      if (auto row = co_await conn.fetch_optional_with(std::move(st.sql), std::move(st.params))) {
        out.rows.push_back(std::move(*row));
      }
      break;
    case Want::all_rows:
      out.rows = co_await conn.fetch_all_with(std::move(st.sql), std::move(st.params));
      break;
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::uint64_t> DbPool::execute_with(std::string sql, Params params) {
  Statement st{Want::changes, std::move(sql), std::move(params)};
  auto out = co_await on_pool(core_of(core_), *this, std::move(st));
  co_return out.changes;
}

asio::awaitable<std::optional<Row>> DbPool::fetch_optional_with(std::string sql, Params params) {
  Statement st{Want::first_row, std::move(sql), std::move(params)};
  auto out = co_await on_pool(core_of(core_), *this, std::move(st));
  co_return first_of(std::move(out));
}

asio::awaitable<Row> DbPool::fetch_one_with(std::string sql, Params params) {
  auto row = co_await fetch_optional_with(std::move(sql), std::move(params));
  if (!row) throw no_row();
  co_return std::move(*row);
}

asio::awaitable<Value> DbPool::fetch_scalar_with(std::string sql, Params params) {
  auto row = co_await fetch_one_with(std::move(sql), std::move(params));
  co_return row.at(0);
}

asio::awaitable<std::vector<Row>> DbPool::fetch_all_with(std::string sql, Params params) {
  Statement st{Want::all_rows, std::move(sql), std::move(params)};
  auto out = co_await on_pool(core_of(core_), *this, std::move(st));
  co_return std::move(out.rows);
}

asio::awaitable<void> DbPool::close() {
  auto core = core_;
  if (core) co_await core->close();
}

bool DbPool::is_closed() const { return core_of(core_).closed; }
std::size_t DbPool::size() const { return core_of(core_).open; }
std::size_t DbPool::idle_count() const { return core_of(core_).idle_count(); }
std::size_t DbPool::reader_count() const { return core_of(core_).readers.open(); }

}  // namespace korvel::db
