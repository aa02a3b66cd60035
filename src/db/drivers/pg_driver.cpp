// The PostgreSQL driver over libpq: text-format results typed by their column type, rows
// delivered one at a time in single-row mode so that big selects never sit whole in memory.
//
// In inline mode the connection is non-blocking: start() only queues the statement, flush()
// sends what it can, and next_rows() returns the rows that have arrived (the pool waits for the
// socket and calls consume()). An error result is thrown once the statement has ended, so the
// connection is always ready for the next one when a failure reaches the caller. A stream or row
// callback that gives up on a long result has the statement cancelled on the server (abandon).
// A prepared statement whose plan no longer fits a changed table is prepared afresh and run once
// more, which is safe because it did not run.
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>

#include <charconv>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/drivers/driver.hpp"
#include "db/drivers/text_values.hpp"

namespace korvel::db::driver {
namespace {

// Type identifiers of the server's built-in types.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700;

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

support::Failure result_failure(PGresult* res, PGconn* conn) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  support::Failure f(primary ? std::string(primary) : trimmed(PQerrorMessage(conn)));
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (state && std::string_view(state) == "23505") f.set_unique_violation();
  return f;
}

bool parse_int64(std::string_view text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Value decode(Oid type, const char* data, int length) {
  std::string_view text(data, static_cast<std::size_t>(length));
  std::int64_t i = 0;
  switch (type) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      if (parse_int64(text, i)) return Value(Value::Storage(i));
      break;
    case kNumeric:
      // Integral sums and counts come back as numeric; they read as integers.
      if (parse_int64(text, i)) return Value(Value::Storage(i));
      break;
    case kBool:
      return Value(Value::Storage(std::int64_t{text == "t" ? 1 : 0}));
    case kFloat4:
    case kFloat8:
      return Value(Value::Storage(std::strtod(std::string(text).c_str(), nullptr)));
    case kBytea:
      if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
        std::string bytes;
        bytes.reserve((text.size() - 2) / 2);
        for (std::size_t k = 2; k + 1 < text.size(); k += 2) {
          bytes.push_back(static_cast<char>(hex_digit(text[k]) * 16 + hex_digit(text[k + 1])));
        }
        return Value(Value::Storage(Blob{std::move(bytes)}));
      }
      break;
    default:
      break;
  }
  return Value(Value::Storage(text_value(text)));
}

// A statement's parameters in libpq's form: integers as int8 text, texts untyped (the server
// infers the type from where it is used, like a quoted literal), blobs as binary bytea.
struct Bound {
  explicit Bound(const Params& params)
      : texts(params.size()),
        values(params.size(), nullptr),
        lengths(params.size(), 0),
        formats(params.size(), 0),
        types(params.size(), 0) {
    for (std::size_t k = 0; k < params.size(); ++k) {
      const auto& v = params[k].storage();
      if (auto* i = std::get_if<std::int64_t>(&v)) {
        texts[k] = std::to_string(*i);
        types[k] = kInt8;
        values[k] = texts[k].c_str();
      } else if (auto* s = std::get_if<std::string>(&v)) {
        values[k] = s->c_str();
        lengths[k] = static_cast<int>(s->size());
      } else if (auto* b = std::get_if<Blob>(&v)) {
        types[k] = kBytea;
        values[k] = b->bytes.data();
        lengths[k] = static_cast<int>(b->bytes.size());
        formats[k] = 1;
      }
    }
  }
  bool send(PGconn* conn, const std::string& sql) const {
    return PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), types.data(), values.data(),
                             lengths.data(), formats.data(), 0) == 1;
  }
  bool send_prepared(PGconn* conn, const std::string& name) const {
    return PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(values.size()), values.data(), lengths.data(),
                               formats.data(), 0) == 1;
  }
  // What a prepared statement is kept by: its text and the parameter types it was prepared for.
  std::string key_of(const std::string& sql) const {
    std::string key = sql;
    key.push_back('\0');
    for (Oid t : types) key += std::to_string(t) + ",";
    return key;
  }

  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<Oid> types;
};

class PgConnection final : public Connection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  ~PgConnection() override {
    // Whatever watches the socket lets go of it before the descriptor closes and its number
    // can be reused.
    attachment.reset();
    PQfinish(conn_);
  }

  Kind kind() const override { return Kind::postgres; }

  void start(const std::string& sql, const Params& params) override {
    if (given_up_) throw support::Failure("connection given up after a statement could not be stopped");
    discard();
    Bound bound(params);
    if (!bound.send(conn_, sql)) throw support::Failure(trimmed(PQerrorMessage(conn_)));
    PQsetSingleRowMode(conn_);
    opened();
  }

  // In inline mode the check, the BEGIN and the statement go out as one pipeline under one sync:
  // a failed check or BEGIN keeps the statement from running at all, and it is one write.
  // A statement outside a transaction runs as a statement prepared on this connection (prepared
  // in the same round trip the first time), which spares the server parsing and planning it
  // for every call.
  void start_after(bool check, const char* begin, const std::string& sql, const Params& params) override {
    const bool prepare = inline_ && !begin && PQtransactionStatus(conn_) == PQTRANS_IDLE;
    if (!inline_ || (!check && !begin && !prepare)) {
      Connection::start_after(check, begin, sql, params);
      return;
    }
    if (given_up_) throw support::Failure("connection given up after a statement could not be stopped");
    discard();
    const Bound none{Params{}};
    const Bound bound(params);
    bool sent = PQenterPipelineMode(conn_) == 1;
    if (sent && check) {
      sent = none.send(conn_, "");
      steps_.push_back(Step::ping);
    }
    if (sent && stale_) {
      sent = none.send(conn_, "DEALLOCATE ALL");
      steps_.push_back(Step::prefix);
      prepared_.clear();
      stale_ = false;
    }
    if (sent && begin) {
      sent = none.send(conn_, begin);
      steps_.push_back(Step::prefix);
    }
    const std::string* name = nullptr;
    preparing_.reset();
    if (sent && prepare) {
      std::string key = bound.key_of(sql);
      auto known = prepared_.find(key);
      if (known != prepared_.end()) {
        name = &known->second;
      } else if (prepared_.size() < kMostPrepared) {
        char fresh[24];
        std::snprintf(fresh, sizeof fresh, "k%llu", static_cast<unsigned long long>(++prepared_count_));
        preparing_.emplace(std::move(key), fresh);
        name = &preparing_->second;
        sent = PQsendPrepare(conn_, name->c_str(), sql.c_str(), static_cast<int>(bound.types.size()),
                             bound.types.data()) == 1;
        steps_.push_back(Step::prepare);
      }
    }
    if (sent) sent = (name ? bound.send_prepared(conn_, *name) : bound.send(conn_, sql)) && PQpipelineSync(conn_) == 1;
    steps_.push_back(Step::main);
    steps_.push_back(Step::sync);
    if (!sent) {
      // Nothing can be read back from a pipeline that did not go out whole.
      std::string why = trimmed(PQerrorMessage(conn_));
      steps_.clear();
      given_up_ = true;
      if (check) throw PingFailed(why);
      throw support::Failure(why);
    }
    opened();
    check_pending_ = check;
    ran_prepared_ = name != nullptr;
  }

  std::vector<Row> next_rows(std::size_t limit) override {
    std::vector<Row> rows;
    if (!steps_.empty()) {
      while (open_ && rows.size() < limit && pipeline_step(&rows)) {
      }
      if (!open_) throw_failure();
      return rows;
    }
    while (open_ && rows.size() < limit) {
      if (inline_ && PQisBusy(conn_)) break;
      PGresult* res = PQgetResult(conn_);
      if (!res) {
        open_ = false;
        throw_failure();
        break;
      }
      take(res, Step::main, &rows);
    }
    return rows;
  }

  void set_inline(bool on, std::optional<std::chrono::steady_clock::time_point>) override {
    if (on == inline_) return;
    // Leaving non-blocking mode sends whatever is still queued, waiting if need be.
    if (!on) send_all();
    PQsetnonblocking(conn_, on ? 1 : 0);
    inline_ = on;
  }

  int socket() const override { return PQsocket(conn_); }

  bool flush() override {
    int rc = PQflush(conn_);
    if (rc < 0) lost();
    return rc == 0;
  }

  void consume() override {
    if (!PQconsumeInput(conn_)) lost();
  }

  std::uint64_t changes() const override { return changes_; }

  void discard() override {
    // Draining, not cancelling: a late cancel request could hit the next statement instead.
    // In inline mode only what has arrived; the pool drains the rest.
    while (open_) {
      if (!steps_.empty()) {
        if (!pipeline_step(nullptr)) return;
        continue;
      }
      if (inline_ && PQisBusy(conn_)) return;
      PGresult* res = PQgetResult(conn_);
      if (!res) {
        open_ = false;
        break;
      }
      PQclear(res);
    }
    failure_.reset();
    stale_failure_ = false;
    check_failed_ = false;
  }

  bool statement_open() const override { return open_; }

  // The server is asked to stop the statement, then what it sent meanwhile is read and dropped.
  // PQcancel returns only once the server has passed the request on, so the cancel cannot hit
  // the next statement, and the drain ends at the cancelled statement's end.
  void abandon() override {
    if (!open_) return;
    set_inline(false, std::nullopt);
    char error[256];
    PGcancel* cancel = PQgetCancel(conn_);
    const bool asked = cancel && PQcancel(cancel, error, sizeof error) == 1;
    if (cancel) PQfreeCancel(cancel);
    if (!asked) {
      // The rest would have to be waited out: give the connection up instead.
      given_up_ = true;
      open_ = false;
      steps_.clear();
      failure_.reset();
      return;
    }
    discard();
  }

  bool in_transaction() const override {
    auto s = PQtransactionStatus(conn_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
  }
  bool healthy() const override { return !given_up_ && PQstatus(conn_) == CONNECTION_OK; }

  void ping() override {
    discard();
    PGresult* res = PQexec(conn_, "");
    bool ok = res && PQresultStatus(res) == PGRES_EMPTY_QUERY;
    if (!ok) {
      auto f = result_failure(res, conn_);
      PQclear(res);
      throw f;
    }
    PQclear(res);
  }

 private:
  // What a pipeline still owes, in the order the server answers: each query's results end in
  // a null result, a sync in one result of its own.
  enum class Step { ping, prefix, prepare, main, sync };
  // Enough for every statement text of the program; past it statements run unprepared.
  static constexpr std::size_t kMostPrepared = 256;

  void opened() {
    open_ = true;
    names_.reset();
    failure_.reset();
    stale_failure_ = false;
    check_failed_ = false;
    check_pending_ = false;
    changes_ = 0;
  }

  // One result of the pipeline; false when it has not arrived yet (inline mode).
  bool pipeline_step(std::vector<Row>* rows) {
    if (inline_ && PQisBusy(conn_)) return false;
    const Step step = steps_.front();
    if (step == Step::main && !single_row_) single_row_ = PQsetSingleRowMode(conn_) == 1;
    PGresult* res = PQgetResult(conn_);
    if (step == Step::sync) {
      if (res && PQresultStatus(res) == PGRES_PIPELINE_SYNC) {
        PQclear(res);
        steps_.pop_front();
        if (steps_.empty()) end_pipeline(true);
        return true;
      }
      // The connection went away: nothing more will come.
      if (res) take(res, step, nullptr);
      if (!failure_) failure_ = support::Failure(trimmed(PQerrorMessage(conn_)));
      end_pipeline(false);
      return true;
    }
    if (!res) {
      steps_.pop_front();
      if (step == Step::main) single_row_ = false;
      return true;
    }
    take(res, step, rows);
    if (PQstatus(conn_) == CONNECTION_BAD) end_pipeline(false);
    return true;
  }

  void end_pipeline(bool whole) {
    steps_.clear();
    single_row_ = false;
    open_ = false;
    if (whole) {
      PQexitPipelineMode(conn_);
    } else {
      given_up_ = true;
      if (check_pending_) check_failed_ = true;
    }
  }

  // One result of a query: rows kept when asked for, the first error remembered.
  void take(PGresult* res, Step step, std::vector<Row>* rows) {
    switch (PQresultStatus(res)) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
        if (step == Step::main && rows) {
          for (int i = 0; i < PQntuples(res); ++i) rows->push_back(row_of(res, i));
        }
        break;
      case PGRES_COMMAND_OK: {
        if (step == Step::prepare && preparing_) {
          prepared_.insert(std::move(*preparing_));
          preparing_.reset();
        }
        std::int64_t n = 0;
        if (step == Step::main && parse_int64(PQcmdTuples(res), n)) changes_ = static_cast<std::uint64_t>(n);
        break;
      }
      case PGRES_EMPTY_QUERY:
        if (step == Step::ping) check_pending_ = false;
        break;
      case PGRES_PIPELINE_ABORTED:
        // Skipped after an error before it; that error is the one reported.
        break;
      default:
        if (step == Step::ping) {
          check_failed_ = true;
          given_up_ = true;
        }
        // The first error counts; the statement still has to end before the next one.
        if (!failure_) {
          failure_ = result_failure(res, conn_);
          const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
          if (step == Step::main && ran_prepared_ && state && std::string_view(state) == "0A000") {
            // "cached plan must not change result type": the schema changed under the plan.
            stale_ = true;
            stale_failure_ = true;
          }
        }
        break;
    }
    PQclear(res);
  }

  [[noreturn]] void lost() {
    std::string why = trimmed(PQerrorMessage(conn_));
    if (check_pending_) {
      check_failed_ = true;
      end_pipeline(false);
      failure_.reset();
      throw PingFailed(why);
    }
    throw support::Failure(why);
  }

  // The ended statement's failure, if any.
  void throw_failure() {
    if (check_failed_) {
      check_failed_ = false;
      std::string why = failure_ ? failure_->message() : trimmed(PQerrorMessage(conn_));
      failure_.reset();
      throw PingFailed(why);
    }
    if (failure_) {
      auto f = std::move(*failure_);
      failure_.reset();
      if (stale_failure_) {
        stale_failure_ = false;
        throw Stale(f.message());
      }
      throw f;
    }
  }

  // Blocks until libpq's output queue is empty, reading what the server sends meanwhile so
  // that neither side waits for the other.
  void send_all() {
    for (;;) {
      int rc = PQflush(conn_);
      if (rc <= 0) return;  // sent, or broken (the next call reports it)
      pollfd p{PQsocket(conn_), POLLOUT | POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      if ((p.revents & POLLIN) && !PQconsumeInput(conn_)) return;
    }
  }

  Row row_of(PGresult* res, int row) {
    int n = PQnfields(res);
    if (!names_) {
      auto names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) names->emplace_back(PQfname(res, i));
      names_ = std::move(names);
    }
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (PQgetisnull(res, row, i)) {
        values.emplace_back();
      } else {
        values.push_back(decode(PQftype(res, i), PQgetvalue(res, row, i), PQgetlength(res, row, i)));
      }
    }
    return Row(names_, std::move(values));
  }

  PGconn* conn_;
  bool open_ = false;
  bool inline_ = false;
  bool given_up_ = false;  // a result left unread on the socket, or a pipeline cut short
  std::deque<Step> steps_;
  bool single_row_ = false;
  bool check_pending_ = false;  // the check sent with the statement has not been answered
  bool check_failed_ = false;
  std::optional<support::Failure> failure_;
  bool stale_failure_ = false;  // failure_ is a prepared plan that no longer fits
  // Prepared statements by Bound::key_of, and the one being prepared in the open pipeline.
  std::unordered_map<std::string, std::string> prepared_;
  std::optional<std::pair<std::string, std::string>> preparing_;
  std::uint64_t prepared_count_ = 0;
  bool ran_prepared_ = false;
  bool stale_ = false;  // drop every prepared statement before the next one
  std::shared_ptr<const std::vector<std::string>> names_;
  std::uint64_t changes_ = 0;
};

// Messages of a server that is not there yet or is full: not listening, socket file not yet
// made, starting up (57P03) or out of connection slots (53300). A server that never answers
// ends the attempt with libpq's own time-out; that too is waited out up to the pool's deadline,
// so it ends in the pool's time-out like every other connection that never came.
bool refused_for_now(const std::string& message) {
  for (const char* sign :
       {"Connection refused", "No such file or directory", "the database system is starting up",
        "the database system is not yet accepting connections", "the database system is not accepting connections",
        "too many clients already", "remaining connection slots are reserved", "timeout expired"}) {
    if (message.find(sign) != std::string::npos) return true;
  }
  return false;
}

void ignore_notice(void*, const char*) {}

}  // namespace

void check_postgres_url(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (!options) {
    // libpq quotes the offending part of the URL, which may be the password: say only what
    // is wrong in general.
    PQfreemem(error);
    throw support::Failure("invalid PostgreSQL connection URL");
  }
  PQconninfoFree(options);
}

std::unique_ptr<Connection> open_postgres(const std::string& url, std::chrono::seconds connect_timeout) {
  std::string timeout = std::to_string(std::max<long>(2, static_cast<long>(connect_timeout.count())));
  // Values from the URL override the ones listed before it.
  const char* keywords[] = {"connect_timeout", "client_encoding", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "UTF8", url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (!conn) throw support::Failure("out of memory while connecting to PostgreSQL");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    if (refused_for_now(message)) throw Refused(message);
    throw support::Failure(message);
  }
  // The server's notices ("already exists, skipping") are not the program's output.
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  return std::make_unique<PgConnection>(conn);
}

}  // namespace korvel::db::driver
