#pragma once
// The pool behind the public handles: its connection slots, its idle set and its SQLite readers
// (PoolCore), and a held connection (Lease) that runs each statement where its placement allows
// and hands its connection back when dropped.
//
// SQLite: all writes and every transaction go through the single writer connection, taken in
// arrival order within the acquire time-out, so no two statements of the pool ever contend for
// the write lock and `bump_user_revision` still orders the writes of one user. Only a SELECT run
// on the pool itself goes to a reader (readers.hpp); a transaction or a held connection reads on
// the writer, so a request that reads and then writes decides on the rows it holds locked.
// DbPool::read_together runs a few SELECTs on one reader in one read transaction: one snapshot
// as fresh as a single statement's, and the read lock, which SQLite takes under a mutex every
// reader of the process shares, taken once instead of per statement.
//
// PostgreSQL: a statement is sent and its rows read while the I/O context watches the
// connection's socket (socket_watch.hpp); only connecting, streams and the rollback of an
// abandoned transaction use the blocking pool. It costs one round trip: a reused connection's
// check and a transaction's BEGIN go out in one pipeline with it (see Lease::on_socket for when
// the check may), and while the pool is busy a statement on the pool runs where a connection
// comes free (PoolCore::statement): a busy connection goes from one statement straight to the
// next on the thread that watches its socket, and only the result travels to the caller's
// context. A free connection goes preferably to a statement on the context that watches it.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "db/pool/opened_connection.hpp"
#include "db/pool/placement.hpp"
#include "db/pool/readers.hpp"
#include "db/pool/slot_queue.hpp"
#include "db/pool/socket_watch.hpp"
#include "db/pool.hpp"
#include "db/pool/statement.hpp"
#include "support/blocking.hpp"
#include "support/failure.hpp"

namespace korvel::db::detail {

support::Failure timed_out();
support::Failure pool_closed();

// The execution context of the calling coroutine: readers are kept per I/O context.
boost::asio::awaitable<const void*> current_context();

struct WriteJob;
class Lease;

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(ConnectTarget t, PoolOptions o);
  ~PoolCore();

  boost::asio::awaitable<std::unique_ptr<Lease>> acquire();
  // One PostgreSQL statement on a connection taken for it alone. While the pool is busy the
  // statement waits in line with every other acquisition and then runs where a connection came
  // free; see SlotQueue::take_then.
  boost::asio::awaitable<Outcome> statement(Statement st);
  // An idle connection still to be pinged (`unchecked` set) or a new one.
  boost::asio::awaitable<Opened> next_connection(Clock::time_point deadline, bool& unchecked);
  boost::asio::awaitable<Opened> connect_new(Clock::time_point deadline, bool reader);
  boost::asio::awaitable<void> drop(std::unique_ptr<driver::Connection> conn);
  // `here`: the executor of the returning call, when it is the one that watched the connection.
  void give_back(Opened opened, Slot slot, bool abandon, const boost::asio::any_io_executor* here) noexcept;
  boost::asio::awaitable<void> close();

  // Runs `work` in a write transaction on a connection taken in the slots' order, on the
  // blocking pool; see DbPool::write_transaction and write_jobs.hpp.
  boost::asio::awaitable<void> run_on_writer(std::function<void(Batch&)> work, const char* begin);

  // Runs `job` on a reader of the calling I/O context: nothing when no reader is free, so the
  // caller goes to the writer instead.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&, driver::Connection&>>> read(F job);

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

  boost::asio::awaitable<std::unique_ptr<Lease>> lease_for(Slot slot, Clock::time_point start,
                                                           Clock::time_point deadline);
  boost::asio::awaitable<Outcome> run_granted(Statement st, Clock::time_point start, Clock::time_point deadline);

  // The most recently idle connection, preferably one already watched on `home`.
  std::optional<Idle> take_idle(const void* home = nullptr);
  void put_idle(Opened opened);
  bool worn_out(const Opened& o, Clock::time_point now) const { return now - o.created >= options.max_lifetime; }
  void warn_if_slow(Clock::time_point start) const;

  // The write-job members (write_jobs.cpp).
  template <class Handler>
  void start_write_job(Handler handler, WriteJob* state, Clock::time_point deadline, Clock::time_point start);
  void run_write_job(WriteJob& state, Slot slot, Clock::time_point start);
  void give_back_here(Opened opened, Slot slot) noexcept;

  std::mutex mutex_;
  std::vector<Idle> idle_;
};

class Lease {
 public:
  Lease(std::shared_ptr<PoolCore> core, Opened opened, Slot slot, bool unchecked, Clock::time_point deadline);
  ~Lease();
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

  // One statement of a call, wherever its kind and placement allow.
  boost::asio::awaitable<Outcome> statement(Statement st);

  // Runs `f` on the held connection where `placement` allows (placement.hpp).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, driver::Connection&>> run(Placement placement, F f);

 private:
  boost::asio::awaitable<Outcome> on_socket(const Statement& st);
  // BEGIN went out with the statement: it is no longer pending once the transaction is open.
  void settle_begin();
  // The held connection's watch on `ex`, registered there when it was not yet.
  SocketWatch& watch_on(const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<void> replace_connection();
  // An SQLite connection from the idle set is checked in place: the ping never leaves memory.
  boost::asio::awaitable<void> check_inline();

  std::shared_ptr<PoolCore> core_;
  Opened opened_;
  Slot slot_;
  bool unchecked_;
  Clock::time_point deadline_;
  const char* begin_ = nullptr;
  bool abandon_ = false;
  boost::asio::any_io_executor watch_executor_;  // where the connection's socket was last watched
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, driver::Connection&>> Lease::run(Placement placement, F f) {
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

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&, driver::Connection&>>> PoolCore::read(F job) {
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

}  // namespace korvel::db::detail
