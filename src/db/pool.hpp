#pragma once
// The pool's public handles: pooled connections and transactions over SQLite and PostgreSQL,
// the write jobs and the statements run on the pool itself.
//
// Statements are written once with $1, $2 ... placeholders and run unchanged on both engines.
// Calls that may block run on the blocking pool; short SQLite statements run inline on the
// caller's thread (pool/placement.hpp says which). The coroutines that await them stay on their
// own executors. A write job's statements (Batch) are plain calls on the job's thread.
//
// Callers name class-type values before they await a call (the co_await rule in docs/ARCHITECTURE.md); plain string
// literals and values passed as statement arguments are fine.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/values.hpp"

namespace korvel::db {

namespace detail {
class Lease;
class PoolCore;

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class Executor>
struct IsAwaitable<boost::asio::awaitable<T, Executor>> : std::true_type {};

// The first row; no row is a Failure.
Row one_row(std::optional<Row>&& row);
// The first column of the first row; no row is a Failure.
Value first_column(std::optional<Row>&& row);

// `f` applied to what a call gives: at once to a Batch call's value, once awaited to a
// coroutine call's.
template <class T, class F>
boost::asio::awaitable<std::invoke_result_t<F&, T&&>> then(boost::asio::awaitable<T> call, F f) {
  co_return f(co_await std::move(call));
}
template <class T, class F>
requires(!IsAwaitable<std::remove_cvref_t<T>>::value) auto then(T&& value, F f) { return f(std::move(value)); }

}  // namespace detail

class RowStream;

// The statement calls with trailing parameters, shared by every face: SqlRunner, DbPool and
// Access, whose calls are awaitables, and Batch, whose calls return their values. `Self`
// provides `execute_with`, `fetch_optional_with` and (except Batch) `fetch_all_with`, which take
// a ready list; fetch_one and fetch_scalar are derived here from fetch_optional for all of them.
template <class Self>
class StatementCalls {
 public:
  // Runs one statement and returns the number of rows it changed; rows it yields are ignored.
  template <class... A>
  auto execute(std::string sql, A&&... args) {
    return self().execute_with(std::move(sql), make_params(std::forward<A>(args)...));
  }
  // The first row, if any.
  template <class... A>
  auto fetch_optional(std::string sql, A&&... args) {
    return self().fetch_optional_with(std::move(sql), make_params(std::forward<A>(args)...));
  }
  // The first row; no row is a Failure.
  template <class... A>
  auto fetch_one(std::string sql, A&&... args) {
    return detail::then(fetch_optional(std::move(sql), std::forward<A>(args)...), &detail::one_row);
  }
  // The first column of the first row; no row is a Failure.
  template <class... A>
  auto fetch_scalar(std::string sql, A&&... args) {
    return detail::then(fetch_optional(std::move(sql), std::forward<A>(args)...), &detail::first_column);
  }
  template <class... A>
  auto fetch_all(std::string sql, A&&... args) {
    return self().fetch_all_with(std::move(sql), make_params(std::forward<A>(args)...));
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// Statements on one held connection: the shared face of PooledConnection and Transaction.
// One task uses it at a time; each call waits for the one before it.
class SqlRunner : public StatementCalls<SqlRunner> {
 public:
  SqlRunner(SqlRunner&&) noexcept;
  SqlRunner& operator=(SqlRunner&&) noexcept;
  virtual ~SqlRunner();

  Kind kind() const;

  // Statements take their parameters as trailing arguments, bound to $1, $2 ... in order:
  //   co_await tx.execute("UPDATE kr_users SET status=$1 WHERE id=$2", status, id);
  // (The list is built here, outside the caller's coroutine: a braced list in a co_await
  // operand would not survive it (the co_await rule in docs/ARCHITECTURE.md).) The `_with` forms take a ready list.

  // Rows as they come, for results too big to hold. The stream borrows this runner: run
  // nothing else on it, and do not commit, until the stream is finished or dropped.
  template <class... A>
  boost::asio::awaitable<RowStream> stream(std::string sql, A&&... args) {
    return stream_with(std::move(sql), make_params(std::forward<A>(args)...));
  }

  // Runs one statement in a single blocking job and hands each row, one at a time as it
  // arrives, to `each` on that job's thread; returns the number of rows. For exports that turn
  // rows into output without holding them. An exception from `each` ends the statement.
  boost::asio::awaitable<std::uint64_t> for_each_row(std::string sql, std::function<void(Row&)> each);

  boost::asio::awaitable<std::uint64_t> execute_with(std::string sql, Params params);
  boost::asio::awaitable<std::optional<Row>> fetch_optional_with(std::string sql, Params params);
  boost::asio::awaitable<std::vector<Row>> fetch_all_with(std::string sql, Params params);
  boost::asio::awaitable<RowStream> stream_with(std::string sql, Params params);

 protected:
  explicit SqlRunner(std::unique_ptr<detail::Lease> lease);
  std::unique_ptr<detail::Lease> lease_;
  friend class RowStream;
};

class RowStream {
 public:
  RowStream(RowStream&&) noexcept;
  RowStream& operator=(RowStream&&) noexcept;
  ~RowStream();
  // The next row, or nothing at the end; a database error is thrown as its Failure.
  boost::asio::awaitable<std::optional<Row>> next();

 private:
  friend class SqlRunner;
  explicit RowStream(detail::Lease* lease);
  detail::Lease* lease_;
  std::vector<Row> batch_;
  std::size_t index_ = 0;
  bool done_ = false;
};

// How a transaction starts. `write` takes the database's write lock at once on SQLite
// (BEGIN IMMEDIATE), so a transaction that will write never fails half-way to upgrade a
// read lock; on PostgreSQL both are a plain BEGIN.
enum class BeginMode { plain, write };

class Transaction : public SqlRunner {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  // Dropping an uncommitted transaction rolls it back when its connection goes back to the
  // pool, on the blocking pool.
  ~Transaction() override;

  boost::asio::awaitable<void> commit();
  // Rolls back now, for callers that must know the rollback is done.
  boost::asio::awaitable<void> rollback();

 private:
  friend class PooledConnection;
  friend class DbPool;
  explicit Transaction(std::unique_ptr<detail::Lease> lease);
};

// A connection taken from the pool; it goes back when this is dropped.
class PooledConnection : public SqlRunner {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection() override;

  // Turns this connection into a transaction on it.
  boost::asio::awaitable<Transaction> begin(BeginMode mode = BeginMode::plain) &&;

 private:
  friend class DbPool;
  explicit PooledConnection(std::unique_ptr<detail::Lease> lease);
};

namespace driver {
class Connection;
}

// The statements of a write transaction run start to end in one job (DbPool::write_transaction):
// plain calls on the thread of that job, with the C++ that decides between them. Parameters as
// for SqlRunner. A handle on the job's connection, valid while the job runs; copies share it.
class Batch : public StatementCalls<Batch> {
 public:
  explicit Batch(driver::Connection& connection) : connection_(&connection) {}

  Kind kind() const;

  std::uint64_t execute_with(const std::string& sql, const Params& params);
  std::optional<Row> fetch_optional_with(const std::string& sql, const Params& params);

 private:
  driver::Connection* connection_;
};

// Where the connections of a pool go.
struct ConnectTarget {
  Kind kind = Kind::sqlite;
  // SQLite: the file path, bytes used as they are. PostgreSQL: a libpq URL or key=value text.
  std::string location;
};

struct PoolOptions {
  std::size_t max_connections = 1;
  std::chrono::milliseconds acquire_timeout{20000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::milliseconds slow_acquire{2000};
  // SQLite only: read-only connections beside the writer for SELECTs run on the pool itself,
  // kept per I/O context, at most this many (0: every statement goes to the writer).
  std::size_t readers = 0;
  // SQLite only: a read still running inline after this long stops and runs on the blocking
  // pool instead.
  std::chrono::microseconds inline_limit{2000};
  // Statements run on every new connection before it is used.
  std::vector<std::string> after_connect;
  // Told about acquisitions slower than `slow_acquire` and failed after-connect steps.
  std::function<void(std::string_view message, std::string_view detail)> warn;
  std::function<void(std::string_view message, std::string_view detail)> error;
};

// The shared handle of one connection pool; copies share it.
class DbPool : public StatementCalls<DbPool> {
 public:
  // Makes the pool and one connection in its idle set. Retries refused connections until the
  // acquire time-out; any other connection error fails at once.
  static boost::asio::awaitable<DbPool> connect(ConnectTarget target, PoolOptions options);

  DbPool() = default;
  Kind kind() const;
  explicit operator bool() const noexcept { return static_cast<bool>(core_); }

  // Waits in arrival order for a connection, at most the acquire time-out.
  boost::asio::awaitable<PooledConnection> acquire();
  boost::asio::awaitable<Transaction> begin(BeginMode mode = BeginMode::plain);
  // A write transaction (BEGIN IMMEDIATE on SQLite) whose statements and commit run in one job
  // on the blocking pool, on the connection taken for it in the same arrival order and within
  // the same acquire time-out as begin(). `work` runs on that job's thread; it commits when
  // `work` returns and rolls back when it throws, and the exception reaches the caller. On
  // SQLite the writer passes from one such job to the next without leaving the blocking pool,
  // and jobs next in line share one commit, each undone alone when its work throws; a failed
  // commit fails every job it held.
  boost::asio::awaitable<void> write_transaction(std::function<void(Batch&)> work);
  // SQLite: runs `work` on a reader of the calling I/O context with its statements in one read
  // transaction, so they see one snapshot and take the shared read lock, which every I/O thread
  // contends for, once. A read that meets a lock or runs long starts again on the blocking
  // pool, so `work` must only read and may run twice. False, with nothing run, on PostgreSQL
  // or when no reader is free: the caller then runs its statements on the pool one by one.
  boost::asio::awaitable<bool> read_together(std::function<void(Batch&)> work);

  // One statement on a connection taken for it alone; parameters as for SqlRunner. On SQLite a
  // SELECT runs on a reader of the calling I/O context when one is free (it sees every
  // committed change), anything else on the writer.

  boost::asio::awaitable<std::uint64_t> execute_with(std::string sql, Params params);
  boost::asio::awaitable<std::optional<Row>> fetch_optional_with(std::string sql, Params params);
  boost::asio::awaitable<std::vector<Row>> fetch_all_with(std::string sql, Params params);

  // Refuses every later acquisition at once, closes idle connections and completes when every
  // connection in use has come back and been closed. Never fails.
  boost::asio::awaitable<void> close();
  bool is_closed() const;
  // Connections open right now, idle or in use, not counting the SQLite readers.
  std::size_t size() const;
  // SQLite readers open right now.
  std::size_t reader_count() const;
  std::size_t idle_count() const;

 private:
  explicit DbPool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace korvel::db
