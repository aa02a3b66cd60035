// Rows for the backup and restore benchmarks (bench/backup_restore.sh), straight through the
// database libraries, with no server in between.
//
//   backup_rows seed TARGET MIB [USERS]   adds USERS users (default 3000), two bundles each whose
//       stored bodies come to MIB mebibytes in all, and ten audit events per user to an instance
//       that `init` made. Prints "users=N bundles=N events=N body_bytes=N".
//   backup_rows insert TARGET LINES        the raw insert rate of the rows of LINES (a decompressed
//       backup file): the rows are read into memory first, then inserted into the empty database
//       TARGET with the restore's statements, prepared once, in one transaction. TARGET is
//       prepared as the restore finds it (schema, indexes and seed rows of open_database).
//       Prints "rows=N bytes=N seconds=S rows_per_second=N mib_per_second=N".
//
// TARGET is a data directory (SQLite: its sync.sqlite) or a PostgreSQL URL.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "service_database.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "support/base64.hpp"
#include "support/digest.hpp"
#include "support/random.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One value bound to a statement: text or a signed 64-bit integer.
using Value = std::variant<std::string, std::int64_t>;

constexpr const char* kInsertUser =
    "INSERT INTO kr_users(id,name,name_key,email,pass,role,status,created,revision,key_generation,envelope) "
    "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)";
constexpr const char* kInsertBundle =
    "INSERT INTO kr_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) "
    "VALUES($1,$2,$3,$4,$5,$6,$7)";
constexpr const char* kInsertEvent =
    "INSERT INTO kr_events(id,at,user_id,device_id,action,namespace,status,generation,bytes,detail,source_ip) "
    "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)";

bool is_postgres(const std::string& target) { return target.rfind("postgres", 0) == 0; }

// A connection with one prepared statement per table and a transaction around everything.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void exec(const std::string& sql) = 0;
  // Statement index: 0 users, 1 bundles, 2 events.
  virtual void insert(int statement, const std::vector<Value>& values) = 0;
};

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(const std::filesystem::path& file, bool fast) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open " + file.string());
    }
    // The service's connection settings; seeding alone skips the syncs.
    exec("PRAGMA foreign_keys=ON");
    exec("PRAGMA busy_timeout=15000");
    if (fast) exec("PRAGMA synchronous=OFF");
    for (const char* sql : {kInsertUser, kInsertBundle, kInsertEvent}) {
      sqlite3_stmt* s = nullptr;
      check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr));
      statements_.push_back(s);
    }
  }
  ~SqliteConnection() override {
    for (auto* s : statements_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  void exec(const std::string& sql) override { check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr)); }
  void insert(int statement, const std::vector<Value>& values) override {
    sqlite3_stmt* s = statements_[statement];
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      if (const auto* text = std::get_if<std::string>(&values[i])) {
        check(sqlite3_bind_text64(s, at, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8));
      } else {
        check(sqlite3_bind_int64(s, at, std::get<std::int64_t>(values[i])));
      }
    }
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) check(rc);
    sqlite3_reset(s);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

class PgConnection : public Connection {
 public:
  explicit PgConnection(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    const char* names[] = {"u", "b", "e"};
    const char* sql[] = {kInsertUser, kInsertBundle, kInsertEvent};
    for (int i = 0; i < 3; ++i) done(PQprepare(conn_, names[i], sql[i], 0, nullptr), PGRES_COMMAND_OK);
  }
  ~PgConnection() override { PQfinish(conn_); }
  void exec(const std::string& sql) override { done(PQexec(conn_, sql.c_str()), PGRES_COMMAND_OK); }
  void insert(int statement, const std::vector<Value>& values) override {
    static const char* names[] = {"u", "b", "e"};
    std::vector<std::string> numbers;
    numbers.reserve(values.size());
    std::vector<const char*> params;
    std::vector<int> lengths;
    for (const auto& v : values) {
      if (const auto* text = std::get_if<std::string>(&v)) {
        params.push_back(text->data());
        lengths.push_back(static_cast<int>(text->size()));
      } else {
        numbers.push_back(std::to_string(std::get<std::int64_t>(v)));
        params.push_back(numbers.back().c_str());
        lengths.push_back(static_cast<int>(numbers.back().size()));
      }
    }
    done(PQexecPrepared(conn_, names[statement], static_cast<int>(params.size()), params.data(), lengths.data(),
                        nullptr, 0),
         PGRES_COMMAND_OK);
  }

 private:
  void done(PGresult* r, ExecStatusType want) {
    const bool ok = PQresultStatus(r) == want;
    const std::string error = ok ? "" : PQresultErrorMessage(r);
    PQclear(r);
    if (!ok) throw std::runtime_error(error);
  }
  PGconn* conn_;
};

std::unique_ptr<Connection> connect(const std::string& target, bool fast) {
  if (is_postgres(target)) return std::make_unique<PgConnection>(target);
  return std::make_unique<SqliteConnection>(std::filesystem::path(target) / "sync.sqlite", fast);
}

// Cheap bytes that deflate cannot shrink much, like real ciphertext.
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  std::string bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(z >> (8 * k));
    }
    return out;
  }

 private:
  std::uint64_t state_;
};

// A stored bundle body as the service keeps it: members in byte order.
std::string bundle_body(Noise& noise, std::size_t ciphertext_size, std::int64_t& byte_size) {
  const std::string ciphertext = noise.bytes(ciphertext_size);
  byte_size = static_cast<std::int64_t>(ciphertext.size());
  return "{\"ciphertext\":\"" + korvel::support::base64_encode(ciphertext) + "\",\"format_version\":1,\"nonce\":\"" +
         korvel::support::base64_encode(noise.bytes(12)) + "\",\"sha256\":\"" +
         korvel::support::sha256_hex(ciphertext) + "\"}";
}

int seed(const std::string& target, std::uint64_t mib, std::uint64_t users) {
  auto conn = connect(target, true);
  // Any valid password hash will do; these users never log in.
  const std::string pass =
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
  const std::uint64_t bundles = users * 2;
  // base64 makes 4 bytes of 3; the rest of a body is about 150 bytes.
  const std::uint64_t body_target = (mib << 20) / bundles;
  const std::size_t ciphertext_size = static_cast<std::size_t>((body_target > 200 ? body_target - 150 : 50) / 4 * 3);
  Noise noise(42);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::uint64_t body_bytes = 0, events = 0;
  conn->exec("BEGIN");
  for (std::uint64_t u = 0; u < users; ++u) {
    const std::string id = korvel::support::new_uuid_v4();
    const std::string name = "bench" + std::to_string(u);
    conn->insert(0, {id, name, name, "", pass, std::string("user"), std::string("active"), now - 86400, std::int64_t{2},
                     std::int64_t{0}, std::string()});
    const std::string device = korvel::support::new_uuid_v4();
    for (const char* ns : {"skins", "lexicon"}) {
      std::int64_t size = 0;
      std::string body = bundle_body(noise, ciphertext_size, size);
      body_bytes += body.size();
      conn->insert(1, {id, std::string(ns), std::int64_t{1}, std::move(body), size, device, now - 3600});
    }
    for (int e = 0; e < 10; ++e, ++events) {
      conn->insert(
          2, {korvel::support::new_uuid_v4(), now - 3600 + e, id, device, std::string("upload"), std::string("skins"),
              std::int64_t{200}, std::int64_t{1}, std::int64_t{1000 + e}, std::string(), std::string("127.0.0.1")});
    }
  }
  conn->exec("COMMIT");
  std::printf("users=%llu bundles=%llu events=%llu body_bytes=%llu\n", static_cast<unsigned long long>(users),
              static_cast<unsigned long long>(bundles), static_cast<unsigned long long>(events),
              static_cast<unsigned long long>(body_bytes));
  return 0;
}

// The database as restore finds it: open_database's schema, indexes and seed rows.
void prepare_target(const std::string& target) {
  korvel::config::Config config = korvel::config::default_config();
  std::filesystem::path dir = target;
  if (is_postgres(target)) {
    // open_database makes the data directory even when the rows go elsewhere.
    dir = std::filesystem::temp_directory_path() / ("korvel-raw-" + korvel::support::new_uuid_v4());
    config.database = "postgres";
    config.database_url = target;
  }
  std::exception_ptr failure;
  try {
    korvel::bench::make_service_database(dir, config);
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_postgres(target)) std::filesystem::remove_all(dir);
  if (failure) std::rethrow_exception(failure);
}

std::string text(const nlohmann::json& data, const char* key) { return data.at(key).get<std::string>(); }
std::int64_t integer(const nlohmann::json& data, const char* key) { return data.at(key).get<std::int64_t>(); }

int insert(const std::string& target, const std::filesystem::path& lines) {
  struct Row {
    int statement;
    std::vector<Value> values;
  };
  std::vector<Row> rows;
  std::uint64_t bytes = 0;
  {
    std::ifstream in(lines, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + lines.string());
    std::string line;
    while (std::getline(in, line)) {
      bytes += line.size() + 1;
      nlohmann::json record = nlohmann::json::parse(line);
      const std::string type = record.at("type");
      const nlohmann::json& d = record.at("data");
      if (type == "User") {
        rows.push_back({0,
                        {text(d, "id"), text(d, "name"), text(d, "name_key"), text(d, "email"), text(d, "pass"),
                         text(d, "role"), text(d, "status"), integer(d, "created"), integer(d, "revision"),
                         integer(d, "key_generation"), text(d, "envelope")}});
      } else if (type == "Bundle") {
        rows.push_back({1,
                        {text(d, "user_id"), text(d, "namespace"), integer(d, "generation"), text(d, "body"),
                         integer(d, "byte_size"), text(d, "device_id"), integer(d, "updated")}});
      } else if (type == "Event") {
        rows.push_back({2,
                        {text(d, "id"), integer(d, "at"), text(d, "user_id"), text(d, "device_id"), text(d, "action"),
                         text(d, "namespace"), integer(d, "status"), integer(d, "generation"), integer(d, "bytes"),
                         text(d, "detail"), text(d, "source_ip")}});
      }
    }
  }
  prepare_target(target);
  auto conn = connect(target, false);
  const auto start = Clock::now();
  conn->exec("BEGIN");
  for (const auto& row : rows) conn->insert(row.statement, row.values);
  conn->exec("COMMIT");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("rows=%zu bytes=%llu seconds=%.3f rows_per_second=%.0f mib_per_second=%.1f\n", rows.size(),
              static_cast<unsigned long long>(bytes), seconds, rows.size() / seconds, bytes / seconds / 1048576.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "seed" && argc >= 4) {
      return seed(argv[2], std::strtoull(argv[3], nullptr, 10), argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 3000);
    }
    if (mode == "insert" && argc == 4) return insert(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s seed TARGET MIB [USERS] | insert TARGET LINES\n", argv[0]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backup_rows: %s\n", e.what());
    return 1;
  }
}
