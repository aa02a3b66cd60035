/*
 * Hands out pooled connections and takes them back. A caller takes a slot from the slot queue, at
 * once or by waiting until its deadline, and then gets a connection: a reused idle one, checked
 * before or with its first statement, or a new one opened on the blocking pool with back-off
 * retries. The connection is wrapped in a Lease whose destructor calls give_back. give_back puts a
 * clean connection straight back in the idle set; one that needs a rollback or a close is settled
 * on the blocking pool first. The idle set is guarded by mutex_, and `closed` and `open` are read
 * by posted jobs as well.
 */
#include "db/pool/pool_core.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

namespace asio = boost::asio;
using boost::system::error_code;

namespace korvel::db::detail {
namespace {

// An after-connect statement that failed: the connection is closed and another one tried.
class AfterConnectFailed : public support::Failure {
 public:
  using support::Failure::Failure;
};

}  // namespace

support::Failure timed_out() { return support::Failure("pool timed out while waiting for an open connection"); }
support::Failure pool_closed() { return support::Failure("attempted to acquire a connection on a closed pool"); }

// The address of the execution context behind the coroutine's executor, compared with Opened::home
// to pick an idle PostgreSQL connection watched by the same I/O context.
asio::awaitable<const void*> current_context() {
  auto ex = co_await asio::this_coro::executor;
  co_return &asio::query(ex, asio::execution::context);
}

// ---- PoolCore ----

PoolCore::PoolCore(ConnectTarget t, PoolOptions o)
    : target(std::move(t)),
      options(std::move(o)),
      slot_count(std::max<std::size_t>(1, options.max_connections)),
      slots(std::make_shared<SlotQueue>(slot_count)),
      readers(target.kind == Kind::sqlite ? options.readers : 0) {}

// The slot queue's timer is stopped first. The idle connections are moved into the posted job, so
// they are closed after this object is gone.
PoolCore::~PoolCore() {
  slots->stop_timer();
  // Closing may write (an SQLite checkpoint); keep it off whatever thread dropped the pool.
  if (!idle_.empty()) {
    asio::post(support::blocking_pool(), [conns = std::move(idle_)]() mutable { conns.clear(); });
  }
}

// The deadline is counted from the call, so the wait for a slot and the connect share one acquire
// time-out. try_take skips any wait when a slot is free; a false from take means the deadline
// passed.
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
  // Checked again because close() may have run while the caller waited for a slot.
  if (closed) throw pool_closed();
  bool unchecked = false;
  Opened opened = co_await next_connection(deadline, unchecked);
  warn_if_slow(start);
  co_return std::make_unique<Lease>(shared_from_this(), std::move(opened), std::move(slot), unchecked, deadline);
}

// Runs once the slot queue has granted this caller a slot, on the executor the queue chose, so
// only the Slot handle is built here.
asio::awaitable<Outcome> PoolCore::run_granted(Statement st, Clock::time_point start, Clock::time_point deadline) {
  Slot slot(slots);
  auto lease = co_await lease_for(std::move(slot), start, deadline);
  co_return co_await lease->statement(std::move(st));
}

// With a free slot the statement runs right here. Otherwise a callback is queued with the slot
// queue instead of awaiting take, and the result comes back through the handler.
asio::awaitable<Outcome> PoolCore::statement(Statement st) {
  auto start = Clock::now();
  if (closed) throw pool_closed();
  auto deadline = start + options.acquire_timeout;
  if (slots->try_take()) {
    Slot slot(slots);
    auto lease = co_await lease_for(std::move(slot), start, deadline);
    co_return co_await lease->statement(std::move(st));
  }
  // Only trivially copyable captures (the co_await rule in docs/ARCHITECTURE.md).
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Outcome)>(
      [this, pending = &st, start, deadline](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto cancel = asio::get_associated_cancellation_slot(handler);
        // st is moved out of the coroutine frame while the initiation runs and the frame is still
        // alive; from then on the callback owns it.
        auto run = [core = shared_from_this(), st = std::move(*pending), start, deadline, handler = std::move(handler)](
                       error_code ec, bool granted, const asio::any_io_executor& on) mutable {
          // An error code from the slot queue becomes a system_error; no grant becomes the same
          // timed_out() that acquire() throws.
          if (ec || !granted) {
            // On the waiter's own executor.
            std::move(handler)(
                ec ? std::make_exception_ptr(boost::system::system_error(ec)) : std::make_exception_ptr(timed_out()),
                Outcome{});
            return;
          }
          // The statement runs on the executor `on` given by the slot queue. Its result or
          // exception is posted back to the waiter's executor, so the awaiting coroutine resumes
          // where it waited.
          asio::co_spawn(on, core->run_granted(std::move(st), start, deadline),
                         [handler = std::move(handler)](std::exception_ptr e, Outcome out) mutable {
                           auto back = asio::get_associated_executor(handler);
                           asio::post(back, [h = std::move(handler), e, out = std::move(out)]() mutable {
                             std::move(h)(e, std::move(out));
                           });
                         });
        };
        // The handler's executor, its cancellation slot and the deadline go with the callback.
        slots->take_then(std::move(run), std::move(executor), cancel, deadline);
      },
      asio::use_awaitable);
}

// On PostgreSQL the idle connection watched by the caller's I/O context is preferred; SQLite
// passes null and takes the newest idle one. A connection past its lifetime or idle for too long
// is closed, lowering open, and the next one is tried.
asio::awaitable<Opened> PoolCore::next_connection(Clock::time_point deadline, bool& unchecked) {
  const void* here = target.kind == Kind::postgres ? co_await current_context() : nullptr;
  while (auto idle = take_idle(here)) {
    auto now = Clock::now();
    if (worn_out(idle->opened, now) || now - idle->since >= options.idle_timeout) {
      co_await drop(std::move(idle->opened.conn));
      continue;
    }
    // A reused connection may have died while idle, so the Lease checks it before or with its
    // first statement.
    unchecked = true;
    co_return std::move(idle->opened);
  }
  unchecked = false;
  auto opened = co_await connect_new(deadline, false);
  // Only a new connection raises the count; a reused one was counted when it was opened.
  ++open;
  co_return opened;
}

// Only Refused and AfterConnectFailed are retried; any other exception fails at once. Back-off
// starts at 10 ms, doubles, and is capped at a fifth of the time left at the first try (at least 1
// ms). With 20 s left the waits are 10, 20, 40 … 2560 ms, then 4000 ms each.
asio::awaitable<Opened> PoolCore::connect_new(Clock::time_point deadline, bool reader) {
  auto backoff = std::chrono::milliseconds(10);
  auto cap = std::max(std::chrono::milliseconds(1),
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) / 5);
  for (;;) {
    // Truncated to whole seconds for open_postgres, so 1.9 s left is passed as 1 s.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
    // The job copies the target and the after-connect list, so on the blocking thread it reads
    // nothing from the core.
    auto job = [t = target, statements = options.after_connect, left, reader]() {
      std::unique_ptr<driver::Connection> c =
          t.kind == Kind::postgres
              ? driver::open_postgres(t.location, left)
              : (reader ? driver::open_sqlite_reader(t.location) : driver::open_sqlite(t.location));
      for (const auto& sql : statements) {
        try {
          c->run(sql);
        } catch (const support::Failure& f) {
          // Rethrown as its own type so the loop can tell a failed hook from a refused connection
          // and report it through options.error.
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
    // The deadline is checked before the wait, the wait is trimmed to the time left, and it is
    // checked again after, so no retry starts past the deadline.
    if (now >= deadline) throw timed_out();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::min<Clock::duration>(backoff, deadline - now));
    co_await timer.async_wait(asio::use_awaitable);
    backoff = std::min(backoff * 2, cap);
    if (Clock::now() >= deadline) throw timed_out();
  }
}

// A healthy connection with no open statement and no open transaction goes back to the idle set on
// the calling thread. Anything else is settled on the blocking pool.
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
  // The job holds the core, so the core outlives the posted work.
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
        // A connection left in a transaction, such as one from a dropped uncommitted Transaction,
        // is rolled back before it goes idle.
        if (job->keep && conn->in_transaction()) conn->run("ROLLBACK");
      } catch (const std::exception&) {
        job->keep = false;
      }
    }
    // closed is read again because close() may have started while this job ran. Then the
    // connection is closed here and open is lowered.
    if (job->keep && !job->core->closed) {
      job->core->put_idle(std::move(job->opened));
    } else {
      conn.reset();
      --job->core->open;
    }
    // The slot goes back last, after the connection is idle or closed. close() relies on this when
    // it counts returned slots.
    job->slot.release();
  });
}

// The close runs on the blocking pool, and open drops only once it has finished.
asio::awaitable<void> PoolCore::drop(std::unique_ptr<driver::Connection> conn) {
  auto job = [c = std::shared_ptr<driver::Connection>(std::move(conn))]() mutable { c.reset(); };
  co_await support::run_blocking(std::move(job));
  --open;
}

// closed is set first, so acquisitions fail and returning connections are closed rather than kept.
// Taking every slot with no deadline waits for all leases to end; holding them in `all` keeps them
// from being handed out again before the idle set is drained.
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

// Picks from the back, so the most recently idled connection is reused. With a home, it picks the
// newest one with that home, else the newest of all: for idle [A(h1), B(h2), C(h1)], home h2 gives
// B and home h3 gives C.
std::optional<PoolCore::Idle> PoolCore::take_idle(const void* home) {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return std::nullopt;
  auto pick = idle_.end() - 1;
  if (home) {
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->opened.home == home) {
        // Turns the reverse iterator into a forward one at the same element.
        pick = std::prev(it.base());
        break;
      }
    }
  }
  Idle i = std::move(*pick);
  idle_.erase(pick);
  return i;
}

void PoolCore::put_idle(Opened opened) {
  std::lock_guard lock(mutex_);
  idle_.push_back(Idle{std::move(opened), Clock::now()});
}

// A 2.5 s acquisition with slow_acquire at 2 s reports "2.500s".
void PoolCore::warn_if_slow(Clock::time_point start) const {
  auto took = Clock::now() - start;
  if (took < options.slow_acquire || !options.warn) return;
  char text[64];
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(took).count());
  options.warn("slow connection acquire", text);
}

// ---- Lease ----

Lease::Lease(std::shared_ptr<PoolCore> core, Opened opened, Slot slot, bool unchecked, Clock::time_point deadline)
    : core_(std::move(core)),
      opened_(std::move(opened)),
      slot_(std::move(slot)),
      unchecked_(unchecked),
      deadline_(deadline) {}

// The watch executor is passed only when the lease used a socket watch, that is, on PostgreSQL.
Lease::~Lease() {
  core_->give_back(std::move(opened_), std::move(slot_), abandon_, watch_executor_ ? &watch_executor_ : nullptr);
}

// On SQLite, placement_of decides from the first word and the transaction state whether the
// statement runs inline or on the blocking pool.
asio::awaitable<Outcome> Lease::statement(Statement st) {
  if (kind() == Kind::postgres) co_return co_await on_socket(st);
  auto placement = placement_of(st.sql, in_transaction());
  auto job = [st = std::move(st)](driver::Connection& c) { return run_through(c, st); };
  co_return co_await run(placement, std::move(job));
}

asio::awaitable<Outcome> Lease::on_socket(const Statement& st) {
  auto ex = co_await asio::this_coro::executor;
  bool stale_retried = false;
  for (;;) {
    SocketWatch& watch = watch_on(ex);
    // The check of a reused connection goes out in the statement's round trip when losing
    // the connection would undo the statement anyway (a read, or the start of a transaction):
    // then a statement whose check failed can run again elsewhere. Any other statement waits
    // for the check's own round trip.
    const bool with_check = unchecked_ && (begin_ || is_select(st.sql));
    // Otherwise the check goes out alone. If it fails, the connection is replaced and the loop
    // starts again; the new connection's unchecked state comes from next_connection.
    if (unchecked_ && !with_check) {
      unchecked_ = false;
      bool works = true;
      try {
        const Statement ping{Want::changes, "", {}};
        co_await run_on_socket(*opened_.conn, watch, ping, false, nullptr);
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
      // A BEGIN sent by a call cancelled before its answer may have opened the transaction.
      if (co_await end_left_statement(*opened_.conn, watch)) begin_ = nullptr;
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
    // A failed combined check swaps the connection and reruns the statement. with_check was set
    // only for a read or a transaction's start, and losing the connection undoes either.
    if (check_failed) co_await replace_connection();
  }
}

// begin_ is cleared once the connection reports an open transaction with no statement running,
// meaning the BEGIN took effect.
void Lease::settle_begin() {
  auto& c = *opened_.conn;
  if (begin_ && !c.statement_open() && c.in_transaction()) begin_ = nullptr;
}

// The SocketWatch lives in the connection's attachment and is rebuilt when it is missing or
// unusable on this executor. The executor is kept for give_back, and the context becomes the
// connection's home for take_idle.
SocketWatch& Lease::watch_on(const asio::any_io_executor& ex) {
  auto& c = *opened_.conn;
  auto* watch = static_cast<SocketWatch*>(c.attachment.get());
  if (!watch || !watch->usable_on(ex)) {
    c.attachment.reset();
    auto fresh = std::make_unique<SocketWatch>(ex, c.socket());
    watch = fresh.get();
    c.attachment = std::move(fresh);
  }
  watch_executor_ = ex;
  opened_.home = &asio::query(ex, asio::execution::context);
  return *watch;
}

// deadline_ is the one set at acquisition, so a replacement stays within the original acquire
// time-out.
asio::awaitable<void> Lease::replace_connection() {
  co_await core_->drop(std::move(opened_.conn));
  opened_ = co_await core_->next_connection(deadline_, unchecked_);
}

// A loop, because the replacement may itself be a reused idle connection that still needs its
// check.
asio::awaitable<void> Lease::check_inline() {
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

}  // namespace korvel::db::detail
