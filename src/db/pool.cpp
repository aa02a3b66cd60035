// The connection pool: a FIFO semaphore of connection slots, an idle set, and leases that hand
// their connection back when dropped. Everything that may block (connecting, pinging, rolling
// back, closing) happens on the blocking pool. A connection taken from the idle set is pinged in
// the same blocking job as its first statement, so reuse costs no round trip of its own; a
// connection that fails the ping is replaced before that statement runs.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "db/driver.hpp"
#include "db/sql.hpp"
#include "support/async.hpp"
#include "support/blocking.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace korvel::db {

std::uint64_t driver::Connection::run(const std::string& sql, const Params& params) {
  start(sql, params);
  while (statement_open()) next_rows(64);
  return changes();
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

}  // namespace

struct Opened {
  std::unique_ptr<driver::Connection> conn;
  Clock::time_point created;
};

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(ConnectTarget t, PoolOptions o)
      : target(std::move(t)), options(std::move(o)), slots(std::max<std::size_t>(1, options.max_connections)) {}

  ~PoolCore() {
    // Closing may write (an SQLite checkpoint); keep it off whatever thread dropped the pool.
    if (!idle_.empty()) {
      asio::post(support::blocking_pool(), [conns = std::move(idle_)]() mutable { conns.clear(); });
    }
  }

  asio::awaitable<std::unique_ptr<Lease>> acquire();
  // An idle connection still to be pinged (`unchecked` set) or a new one.
  asio::awaitable<Opened> next_connection(Clock::time_point deadline, bool& unchecked);
  asio::awaitable<Opened> connect_new(Clock::time_point deadline);
  asio::awaitable<void> drop(std::unique_ptr<driver::Connection> conn);
  void give_back(Opened opened, support::AsyncSemaphore::Permit permit) noexcept;
  asio::awaitable<void> close();

  std::size_t idle_count() {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

  const ConnectTarget target;
  const PoolOptions options;
  support::AsyncSemaphore slots;
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> open{0};

 private:
  struct Idle {
    Opened opened;
    Clock::time_point since;
  };

  std::optional<Idle> take_idle() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::nullopt;
    Idle i = std::move(idle_.back());
    idle_.pop_back();
    return i;
  }
  void put_idle(Opened opened) {
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(opened), Clock::now()});
  }
  bool worn_out(const Opened& o, Clock::time_point now) const { return now - o.created >= options.max_lifetime; }
  void warn_if_slow(Clock::time_point start) const;

  std::mutex mutex_;
  std::vector<Idle> idle_;
};

class Lease {
 public:
  Lease(std::shared_ptr<PoolCore> core, Opened opened, support::AsyncSemaphore::Permit permit, bool unchecked,
        Clock::time_point deadline)
      : core_(std::move(core)),
        opened_(std::move(opened)),
        permit_(std::move(permit)),
        unchecked_(unchecked),
        deadline_(deadline) {}
  ~Lease() { core_->give_back(std::move(opened_), std::move(permit_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Kind kind() const { return core_->target.kind; }

  // A transaction's BEGIN runs in the same job as its first statement (or its COMMIT). Until it
  // has succeeded it stays pending, so no statement of the transaction runs outside it.
  void defer_begin(const char* sql) { begin_ = sql; }

  template <class F>
  asio::awaitable<std::invoke_result_t<F&, driver::Connection&>> run(F f) {
    using Result = std::invoke_result_t<F&, driver::Connection&>;
    auto start_transaction = [this](driver::Connection& c) {
      if (!begin_) return;
      c.run(begin_);
      begin_ = nullptr;
    };
    while (unchecked_) {
      unchecked_ = false;
      driver::Connection* c = opened_.conn.get();
      // Empty when the ping failed: the statement has not run and `f` is still whole.
      auto checked = [c, &f, &start_transaction]() -> std::optional<Result> {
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
      start_transaction(*c);
      return f(*c);
    };
    co_return co_await support::run_blocking(std::move(job));
  }

 private:
  std::shared_ptr<PoolCore> core_;
  Opened opened_;
  support::AsyncSemaphore::Permit permit_;
  bool unchecked_;
  Clock::time_point deadline_;
  const char* begin_ = nullptr;
};

asio::awaitable<std::unique_ptr<Lease>> PoolCore::acquire() {
  auto start = Clock::now();
  if (closed) throw pool_closed();
  auto permit = co_await slots.acquire_for(options.acquire_timeout);
  if (!permit) throw timed_out();
  if (closed) throw pool_closed();
  auto deadline = start + options.acquire_timeout;
  bool unchecked = false;
  Opened opened = co_await next_connection(deadline, unchecked);
  warn_if_slow(start);
  co_return std::make_unique<Lease>(shared_from_this(), std::move(opened), std::move(*permit), unchecked, deadline);
}

asio::awaitable<Opened> PoolCore::next_connection(Clock::time_point deadline, bool& unchecked) {
  while (auto idle = take_idle()) {
    auto now = Clock::now();
    if (worn_out(idle->opened, now) || now - idle->since >= options.idle_timeout) {
      co_await drop(std::move(idle->opened.conn));
      continue;
    }
    unchecked = true;
    co_return std::move(idle->opened);
  }
  unchecked = false;
  co_return co_await connect_new(deadline);
}

asio::awaitable<Opened> PoolCore::connect_new(Clock::time_point deadline) {
  auto backoff = std::chrono::milliseconds(10);
  auto cap = std::max(std::chrono::milliseconds(1),
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) / 5);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
    auto job = [t = target, statements = options.after_connect, left]() {
      std::unique_ptr<driver::Connection> c =
          t.kind == Kind::sqlite ? driver::open_sqlite(t.location) : driver::open_postgres(t.location, left);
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
      ++open;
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

void PoolCore::give_back(Opened opened, support::AsyncSemaphore::Permit permit) noexcept {
  if (!opened.conn) return;
  auto& c = *opened.conn;
  bool keep = !closed && c.healthy() && !worn_out(opened, Clock::now());
  if (keep && !c.statement_open() && !c.in_transaction()) {
    put_idle(std::move(opened));
    return;  // the permit goes back after the connection is idle, for the next in line
  }
  // A rollback or a close is I/O: do it on the blocking pool, then give the slot back.
  struct Job {
    std::shared_ptr<PoolCore> core;
    Opened opened;
    support::AsyncSemaphore::Permit permit;
    bool keep;
  };
  auto job = std::make_shared<Job>(Job{shared_from_this(), std::move(opened), std::move(permit), keep});
  asio::post(support::blocking_pool(), [job]() {
    auto& conn = job->opened.conn;
    if (job->keep) {
      try {
        conn->discard();
        if (conn->in_transaction()) conn->run("ROLLBACK");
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
    job->permit.release();
  });
}

asio::awaitable<void> PoolCore::drop(std::unique_ptr<driver::Connection> conn) {
  auto job = [c = std::shared_ptr<driver::Connection>(std::move(conn))]() mutable { c.reset(); };
  co_await support::run_blocking(std::move(job));
  --open;
}

asio::awaitable<void> PoolCore::close() {
  closed = true;
  // Every slot back means every connection in use has been returned and closed.
  std::vector<support::AsyncSemaphore::Permit> all;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, options.max_connections); ++i) {
    all.push_back(co_await slots.acquire());
  }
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

detail::Lease& held(const std::unique_ptr<detail::Lease>& lease) {
  if (!lease) throw support::Failure("the connection of this handle was already given back");
  return *lease;
}

support::Failure no_row() {
  return support::Failure("no rows returned by a query that expected to return at least one row");
}

}  // namespace

Kind SqlRunner::kind() const { return held(lease_).kind(); }

asio::awaitable<std::uint64_t> SqlRunner::execute_with(std::string sql, Params params) {
  auto job = [sql = std::move(sql), params = std::move(params)](driver::Connection& c) { return c.run(sql, params); };
  co_return co_await held(lease_).run(std::move(job));
}

asio::awaitable<std::optional<Row>> SqlRunner::fetch_optional_with(std::string sql, Params params) {
  auto job = [sql = std::move(sql), params = std::move(params)](driver::Connection& c) -> std::optional<Row> {
    c.start(sql, params);
    auto rows = c.next_rows(1);
    c.discard();
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  };
  co_return co_await held(lease_).run(std::move(job));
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
  auto job = [sql = std::move(sql), params = std::move(params)](driver::Connection& c) {
    c.start(sql, params);
    std::vector<Row> all;
    while (c.statement_open()) {
      auto rows = c.next_rows(256);
      all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    return all;
  };
  co_return co_await held(lease_).run(std::move(job));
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
      c.discard();
      throw;
    }
    return count;
  };
  co_return co_await held(lease_).run(std::move(job));
}

asio::awaitable<RowStream> SqlRunner::stream_with(std::string sql, Params params) {
  auto job = [sql = std::move(sql), params = std::move(params)](driver::Connection& c) {
    c.start(sql, params);
    return true;
  };
  co_await held(lease_).run(std::move(job));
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
  batch_ = co_await lease_->run(std::move(job));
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

asio::awaitable<std::uint64_t> DbPool::execute_with(std::string sql, Params params) {
  auto conn = co_await acquire();
  co_return co_await conn.execute_with(std::move(sql), std::move(params));
}

asio::awaitable<Row> DbPool::fetch_one_with(std::string sql, Params params) {
  auto conn = co_await acquire();
  co_return co_await conn.fetch_one_with(std::move(sql), std::move(params));
}

asio::awaitable<std::optional<Row>> DbPool::fetch_optional_with(std::string sql, Params params) {
  auto conn = co_await acquire();
  co_return co_await conn.fetch_optional_with(std::move(sql), std::move(params));
}

asio::awaitable<Value> DbPool::fetch_scalar_with(std::string sql, Params params) {
  auto conn = co_await acquire();
  co_return co_await conn.fetch_scalar_with(std::move(sql), std::move(params));
}

asio::awaitable<std::vector<Row>> DbPool::fetch_all_with(std::string sql, Params params) {
  auto conn = co_await acquire();
  co_return co_await conn.fetch_all_with(std::move(sql), std::move(params));
}

asio::awaitable<void> DbPool::close() {
  auto core = core_;
  if (core) co_await core->close();
}

bool DbPool::is_closed() const { return core_of(core_).closed; }
std::size_t DbPool::size() const { return core_of(core_).open; }
std::size_t DbPool::idle_count() const { return core_of(core_).idle_count(); }

}  // namespace korvel::db
