// The public handles of the pool (DbPool, PooledConnection, Transaction, RowStream, Batch): each
// call becomes one Statement for the pool core, or one job on a held connection.
#include <boost/asio/use_awaitable.hpp>

#include "db/pool.hpp"

#include "db/drivers/driver.hpp"
#include "db/pool/pool_core.hpp"
#include "db/pool/write_jobs.hpp"

namespace asio = boost::asio;

namespace korvel::db {

namespace detail {

// For calls that need a row: an empty result becomes a Failure instead of an empty optional.
Row one_row(std::optional<Row>&& row) {
  if (!row) throw support::Failure("no rows returned by a query that expected to return at least one row");
  return std::move(*row);
}

Value first_column(std::optional<Row>&& row) { return one_row(std::move(row)).at(0); }

}  // namespace detail

// ---- SqlRunner ----

SqlRunner::SqlRunner(std::unique_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
SqlRunner::SqlRunner(SqlRunner&&) noexcept = default;
SqlRunner& SqlRunner::operator=(SqlRunner&&) noexcept = default;
SqlRunner::~SqlRunner() = default;

namespace {

using detail::Placement;

// Commit, rollback and begin give the lease up, so a handle used after them throws here instead of
// dereferencing null.
detail::Lease& held(const std::unique_ptr<detail::Lease>& lease) {
  if (!lease) throw support::Failure("the connection of this handle was already given back");
  return *lease;
}

using detail::Outcome;
using detail::Statement;
using detail::Want;

// Only the first row is kept; any further rows in the Outcome are dropped.
std::optional<Row> first_of(Outcome out) {
  if (out.rows.empty()) return std::nullopt;
  return std::move(out.rows.front());
}

}  // namespace

Kind SqlRunner::kind() const { return held(lease_).kind(); }

// Each SqlRunner call wraps its SQL in a Statement that says what it wants back, runs it on the
// held lease and picks the matching field of the Outcome.
asio::awaitable<std::uint64_t> SqlRunner::execute_with(std::string sql, Params params) {
  // Named (the co_await rule in docs/ARCHITECTURE.md).
  Statement st{Want::changes, std::move(sql), std::move(params)};
  auto out = co_await held(lease_).statement(std::move(st));
  co_return out.changes;
}

asio::awaitable<std::optional<Row>> SqlRunner::fetch_optional_with(std::string sql, Params params) {
  // Named (the co_await rule in docs/ARCHITECTURE.md).
  Statement st{Want::first_row, std::move(sql), std::move(params)};
  auto out = co_await held(lease_).statement(std::move(st));
  co_return first_of(std::move(out));
}

asio::awaitable<std::vector<Row>> SqlRunner::fetch_all_with(std::string sql, Params params) {
  // Named (the co_await rule in docs/ARCHITECTURE.md).
  Statement st{Want::all_rows, std::move(sql), std::move(params)};
  auto out = co_await held(lease_).statement(std::move(st));
  co_return std::move(out.rows);
}

// Binds no parameters. The job runs on the blocking pool and fetches one row per next_rows call,
// so only one row is in memory at a time; the count of rows handed to `each` is returned.
asio::awaitable<std::uint64_t> SqlRunner::for_each_row(std::string sql, std::function<void(Row&)> each) {
  auto job = [sql = std::move(sql), each = std::move(each)](driver::Connection& c) {
    c.start(sql, {});
    std::uint64_t count = 0;
    try {
      // The loop ends once a step reports the end of the result; the SQLite driver then discards
      // the statement, so statement_open turns false.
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

// The job only starts the statement, which stays open on the lease's connection. RowStream keeps a
// raw pointer to the lease, so it can be used only while this runner still holds it.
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

// Rows come from the buffered batch until it runs out, and then one blocking job fetches up to 128
// more. With 300 rows the batches are 128, 128 and 44. The next fetch is empty and sets done_, so
// later calls return nullopt without running a job.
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

// If COMMIT throws, the reset is never reached and the lease stays with this Transaction.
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

// The BEGIN text is handed to the lease through defer_begin, not run here. Write mode on SQLite
// gives BEGIN IMMEDIATE, every other case plain BEGIN. Moving lease_ out leaves this
// PooledConnection empty, so later calls on it throw from held.
asio::awaitable<Transaction> PooledConnection::begin(BeginMode mode) && {
  const char* sql = mode == BeginMode::write && held(lease_).kind() == Kind::sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
  held(lease_).defer_begin(sql);
  co_return Transaction(std::move(lease_));
}

// ---- DbPool ----

asio::awaitable<DbPool> DbPool::connect(ConnectTarget target, PoolOptions options) {
  // A Postgres URL is checked before any pool core is built.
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

// The whole of work runs through run_on_writer under the chosen BEGIN. On SQLite, IMMEDIATE takes
// the write lock at the start instead of at the first write.
asio::awaitable<void> DbPool::write_transaction(std::function<void(Batch&)> work) {
  detail::PoolCore& core = core_of(core_);
  const char* begin = core.target.kind == Kind::sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
  co_await core.run_on_writer(std::move(work), begin);
}

// On Postgres nothing runs and the result is false. On SQLite, work runs between BEGIN and COMMIT
// on a connection from core.read, and the result is false when core.read yields no value.
asio::awaitable<bool> DbPool::read_together(std::function<void(Batch&)> work) {
  detail::PoolCore& core = core_of(core_);
  if (core.target.kind != Kind::sqlite) co_return false;
  // work is captured by reference; the co_await below keeps this frame, and so work, alive until
  // the job has finished.
  auto job = [&work](driver::Connection& c) {
    c.run("BEGIN");
    try {
      Batch batch(c);
      work(batch);
      c.run("COMMIT");
    } catch (...) {
      // The transaction is rolled back before the failure is rethrown, so the connection does not
      // go back with a transaction still open.
      detail::roll_back_quietly(c);
      throw;
    }
    return true;
  };
  co_return (co_await core.read(std::move(job))).has_value();
}

// ---- Batch ----

Kind Batch::kind() const { return connection_->kind(); }

std::uint64_t Batch::execute_with(const std::string& sql, const Params& params) {
  return connection_->run(sql, params);
}

// One row is fetched and the statement is discarded even if more rows remain, so the connection
// has no open statement afterwards.
std::optional<Row> Batch::fetch_optional_with(const std::string& sql, const Params& params) {
  connection_->start(sql, params);
  auto rows = connection_->next_rows(1);
  connection_->discard();
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

namespace {

// One statement on the pool: an SQLite SELECT on a reader when one is free, anything else on a
// connection taken for it alone.
asio::awaitable<Outcome> on_pool(detail::PoolCore& core, DbPool& pool, Statement st) {
  // On Postgres the whole Statement goes to the core.
  if (core.target.kind == Kind::postgres) co_return co_await core.statement(std::move(st));
  // An SQLite SELECT is tried on a reader first. When core.read yields nothing, it falls through
  // to a connection of its own, as every other statement does.
  if (detail::is_select(st.sql)) {
    auto job = [&st](driver::Connection& c) { return detail::run_through(c, st); };
    if (auto done = co_await core.read(std::move(job))) co_return std::move(*done);
  }
  // conn is held until on_pool returns, and each Want is mapped to the matching call on it.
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

asio::awaitable<std::vector<Row>> DbPool::fetch_all_with(std::string sql, Params params) {
  Statement st{Want::all_rows, std::move(sql), std::move(params)};
  auto out = co_await on_pool(core_of(core_), *this, std::move(st));
  co_return std::move(out.rows);
}

// The local copy keeps the core alive across the await. With no core this call does nothing, while
// the other DbPool calls throw from core_of.
asio::awaitable<void> DbPool::close() {
  auto core = core_;
  if (core) co_await core->close();
}

bool DbPool::is_closed() const { return core_of(core_).closed; }
std::size_t DbPool::size() const { return core_of(core_).open; }
std::size_t DbPool::idle_count() const { return core_of(core_).idle_count(); }
std::size_t DbPool::reader_count() const { return core_of(core_).readers.open(); }

}  // namespace korvel::db
