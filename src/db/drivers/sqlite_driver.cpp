// The SQLite driver: one sqlite3 handle per connection, one prepared statement open at a time.
// Numbered placeholders are SQLite named parameters, so "$1" is bound by its name. Prepared
// statements are kept per connection by their text, since the service runs the same few dozen
// statements over and over; a finished statement is reset and its bindings cleared.
//
// In inline mode (the pool runs the statement on an I/O thread) the busy handler is switched
// off and a progress handler enforces the time limit, so that the thread never sleeps on a lock
// and never runs a long query: either stops the statement with Deferred before it had an effect.
#include <sqlite3.h>

#include <chrono>

#include <string>
#include <unordered_map>

#include "db/drivers/driver.hpp"
#include "db/drivers/text_values.hpp"

namespace korvel::db::driver {
namespace {

support::Failure sqlite_failure(sqlite3* db, int rc) {
  support::Failure f(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  if (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY) {
    f.set_unique_violation();
  }
  return f;
}

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    discard();
    for (auto& [text, stmt] : prepared_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  Kind kind() const override { return Kind::sqlite; }

  void start(const std::string& sql, const Params& params) override {
    discard();
    if (auto found = prepared_.find(sql); found != prepared_.end()) {
      stmt_ = found->second;
    } else {
      const char* tail = nullptr;
      int rc =
          sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_, &tail);
      if (rc != SQLITE_OK) fail(rc);
      if (stmt_) {
        // Statements built with varying text would fill the map: start over past the bound.
        if (prepared_.size() >= max_prepared) {
          for (auto& [text, stmt] : prepared_) sqlite3_finalize(stmt);
          prepared_.clear();
        }
        prepared_.emplace(sql, stmt_);
      }
    }
    names_.reset();
    changes_ = 0;
    if (!stmt_) return;  // only white space or comments
    for (std::size_t i = 0; i < params.size(); ++i) {
      std::string name = "$";
      name += std::to_string(i + 1);
      int index = sqlite3_bind_parameter_index(stmt_, name.c_str());
      if (index == 0) continue;  // the statement does not use this one
      bind(index, params[i]);
    }
  }

  std::vector<Row> next_rows(std::size_t limit) override {
    std::vector<Row> rows;
    while (stmt_ && rows.size() < limit) {
      int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_ROW) {
        rows.push_back(current_row());
      } else if (rc == SQLITE_DONE) {
        changes_ = sqlite3_stmt_readonly(stmt_) ? 0 : static_cast<std::uint64_t>(sqlite3_changes64(db_));
        discard();
      } else {
        fail(rc);
      }
    }
    return rows;
  }

  void set_inline(bool on, std::optional<std::chrono::steady_clock::time_point> stop_at) override {
    if (on != inline_) {
      if (on) {
        waiting_ms_ = busy_timeout_ms();
        sqlite3_busy_timeout(db_, 0);
      } else {
        sqlite3_busy_timeout(db_, waiting_ms_);
      }
      inline_ = on;
    }
    stop_at_ = on ? stop_at : std::nullopt;
    stopped_ = false;
    if (stop_at_) {
      sqlite3_progress_handler(db_, 1000, &SqliteConnection::on_progress, this);
    } else {
      sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    }
  }

  std::uint64_t changes() const override { return changes_; }

  void discard() override {
    if (stmt_) {
      // The error of a failed step comes back from reset too; it was reported already.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      stmt_ = nullptr;
    }
  }

  bool statement_open() const override { return stmt_ != nullptr; }
  bool in_transaction() const override { return sqlite3_get_autocommit(db_) == 0; }
  bool healthy() const override { return true; }
  void ping() override { run("SELECT 1"); }

 private:
  // Throws the failure of `rc`, as Deferred when inline mode stopped the statement.
  [[noreturn]] void fail(int rc) {
    bool deferred =
        inline_ && ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED || (rc == SQLITE_INTERRUPT && stopped_));
    auto f = sqlite_failure(db_, rc);
    discard();
    if (deferred) throw Deferred(f.message());
    throw f;
  }

  static int on_progress(void* self) {
    auto* c = static_cast<SqliteConnection*>(self);
    if (c->stop_at_ && std::chrono::steady_clock::now() >= *c->stop_at_) {
      c->stopped_ = true;
      return 1;
    }
    return 0;
  }

  int busy_timeout_ms() {
    sqlite3_stmt* stmt = nullptr;
    int ms = 0;
    if (sqlite3_prepare_v2(db_, "PRAGMA busy_timeout", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      ms = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return ms;
  }

  void bind(int index, const Param& p) {
    int rc = SQLITE_OK;
    const auto& v = p.storage();
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, index, *i);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt_, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(stmt_, index);
    }
    if (rc != SQLITE_OK) {
      auto f = sqlite_failure(db_, rc);
      discard();
      throw f;
    }
  }

  Row current_row() {
    int n = sqlite3_column_count(stmt_);
    if (!names_) {
      auto names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        names->emplace_back(name ? name : "");
      }
      names_ = std::move(names);
    }
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
          values.emplace_back(Value::Storage(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i))));
          break;
        case SQLITE_FLOAT:
          values.emplace_back(Value::Storage(sqlite3_column_double(stmt_, i)));
          break;
        case SQLITE_TEXT: {
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
          const std::string_view text(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
          values.emplace_back(Value::Storage(text_value(text)));
          break;
        }
        case SQLITE_BLOB: {
          auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
          std::size_t len = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
          values.emplace_back(Value::Storage(Blob{p ? std::string(p, len) : std::string()}));
          break;
        }
        default:
          values.emplace_back();
      }
    }
    return Row(names_, std::move(values));
  }

  static constexpr std::size_t max_prepared = 128;

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> prepared_;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::uint64_t changes_ = 0;
  bool inline_ = false;
  bool stopped_ = false;
  int waiting_ms_ = 0;
  std::optional<std::chrono::steady_clock::time_point> stop_at_;
};

sqlite3* open_handle(const std::string& path, int flags) {
  // SQLite's memory statistics take one process-wide mutex on every allocation, which the
  // per-context readers would otherwise all meet in; nothing here reads those statistics. It
  // must be set before the library initialises itself on the first open.
  static const bool no_memory_statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)no_memory_statistics;
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_URI: the path is a plain file name, whatever bytes it holds.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    support::Failure f = sqlite_failure(db, rc);
    sqlite3_close_v2(db);
    throw f;
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace

std::unique_ptr<Connection> open_sqlite(const std::string& path) {
  return std::make_unique<SqliteConnection>(open_handle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
}

std::unique_ptr<Connection> open_sqlite_reader(const std::string& path) {
  // Opened read-write (a WAL reader needs to write the shared-memory index) but refusing every
  // change: query_only. A small page cache: readers are many and mostly look up single rows.
  auto c = std::make_unique<SqliteConnection>(open_handle(path, SQLITE_OPEN_READWRITE));
  for (const char* sql : {"PRAGMA query_only=ON", "PRAGMA busy_timeout=15000", "PRAGMA cache_size=-1024"}) c->run(sql);
  return c;
}

}  // namespace korvel::db::driver
