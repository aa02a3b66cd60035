// The reference figure for the transfer benchmarks: the database work of one bundle download or
// upload done directly on one SQLite connection, with the service's pragmas, its schema and the
// same file system, with no server in between.
//
//   raw_commit DIR download|upload SECONDS [USERS] [BYTES]
//
// The database is made by the service's own open (schema, indexes, pragmas), then used directly
// with the statements the service runs:
// download: the bundle row of BYTES of ciphertext (default 65536) read whole, then BEGIN
//           IMMEDIATE, one audit event row, COMMIT.
// upload:   BEGIN IMMEDIATE, the user's revision bump and the user row read back, the current
//           bundle's generation and size and the user's total bundle size (both answered from
//           the index that covers them, as in the service), the bundle row of BYTES (its stored
//           body is the base64 envelope the service keeps) replacing the previous one, one
//           audit event row, COMMIT; users are taken in turn, each with its own generation
//           chain.
// Prints one line: "<mode> commits_per_second=<n> commits=<n> seconds=<s>".
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "service_database.hpp"
#include "db/bundles.hpp"
#include "db/db.hpp"
#include "support/blocking.hpp"
#include "support/base64.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/random.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

void run(sqlite3* db, const std::string& sql) {
  check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql.c_str());
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    check(db, sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr), sql);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& text(int i, const std::string& v) {
    check(db_, sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8), "bind");
    return *this;
  }
  Statement& integer(int i, std::int64_t v) {
    check(db_, sqlite3_bind_int64(stmt_, i, v), "bind");
    return *this;
  }
  void step() {
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    check(db_, rc, "step");
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // Steps through the rows, copying every column out as the service's driver does; returns
  // the bytes copied.
  std::size_t read_rows() {
    std::size_t bytes = 0;
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt_); ++i) {
        if (sqlite3_column_type(stmt_, i) == SQLITE_TEXT) {
          std::string copy(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
          bytes += copy.size();
        } else {
          bytes += 8;
        }
      }
    }
    check(db_, rc, "step");
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return bytes;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

struct Fixture {
  std::vector<std::string> users;
  std::vector<std::int64_t> generations;
  std::string device_id = korvel::support::new_uuid_v4();
  std::string body;
};

constexpr const char* kInsertEvent =
    "INSERT INTO kr_events(id,at,user_id,device_id,action,namespace,status,generation,bytes,detail,source_ip) "
    "VALUES(?1,?2,?3,?4,?5,'skins',200,?6,?7,'','127.0.0.1')";

std::string envelope_of(std::size_t size) {
  std::string ciphertext(size, '\0');
  for (std::size_t i = 0; i < size; ++i) ciphertext[i] = static_cast<char>((i * 131 + 7) & 0xff);
  std::string nonce(12, 'n');
  // Members in byte order, as the service stores them.
  return "{\"ciphertext\":\"" + korvel::support::base64_encode(ciphertext) + "\",\"format_version\":1,\"nonce\":\"" +
         korvel::support::base64_encode(nonce) + "\",\"sha256\":\"" + korvel::support::sha256_hex(ciphertext) + "\"}";
}

Fixture seed(sqlite3* db, std::size_t users, std::size_t bytes) {
  Fixture f;
  f.body = envelope_of(bytes);
  Statement insert(db,
                   "INSERT INTO kr_users(id,name,name_key,email,pass,role,status,created,revision,key_generation,"
                   "envelope) VALUES(?1,?2,?2,'','x','user','active',?3,0,1,'{}')");
  run(db, "BEGIN");
  for (std::size_t i = 0; i < users; ++i) {
    f.users.push_back(korvel::support::new_uuid_v4());
    f.generations.push_back(0);
    insert.text(1, f.users.back()).text(2, "bench" + std::to_string(i)).integer(3, korvel::support::now_unix()).step();
  }
  run(db, "COMMIT");
  return f;
}

// The empty database as the service makes it, closed again.
void make_database(const std::filesystem::path& dir) {
  korvel::config::Config config;
  config.database = "sqlite";
  std::exception_ptr failure;
  try {
    korvel::bench::make_service_database(dir, config);
  } catch (...) {
    failure = std::current_exception();
  }
  korvel::support::shutdown_blocking_pool();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIR download|upload SECONDS [USERS] [BYTES]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string mode = argv[2];
  const double seconds = std::atof(argv[3]);
  const std::size_t users = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 64;
  const std::size_t bytes = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 65536;
  if ((mode != "download" && mode != "upload") || seconds <= 0 || users == 0 || bytes == 0) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  try {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    make_database(dir);
    const std::string file = (dir / "sync.sqlite").string();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("open " + file);
    }
    // The connection settings of the service's writer (the file is in WAL mode already).
    run(db, "PRAGMA foreign_keys=ON");
    run(db, "PRAGMA busy_timeout=15000");
    Fixture f = seed(db, users, bytes);

    Statement event(db, kInsertEvent);
    Statement bump(db, "UPDATE kr_users SET revision=revision+1 WHERE id=?1");
    Statement bundle(db,
                     "INSERT INTO kr_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) "
                     "VALUES(?1,'skins',?2,?3,?6,?4,?5) ON CONFLICT(user_id,namespace) DO UPDATE SET "
                     "generation=excluded.generation,body=excluded.body,byte_size=excluded.byte_size,"
                     "device_id=excluded.device_id,updated=excluded.updated");
    Statement user_row(db, "SELECT * FROM kr_users WHERE id=?1");
    Statement bundle_row(db, "SELECT * FROM kr_bundles WHERE user_id=$1 AND namespace=$2");
    Statement bundle_state(db, std::string(korvel::db::bundle_state_sql).c_str());
    Statement used(db, std::string(korvel::db::used_bytes_sql).c_str());
    Statement begin(db, "BEGIN IMMEDIATE");
    Statement commit(db, "COMMIT");

    const bool upload = mode == "upload";
    const auto size = static_cast<std::int64_t>(bytes);
    if (!upload) {
      // Every user's download reads a stored bundle of the given size.
      begin.step();
      for (std::size_t u = 0; u < users; ++u) {
        bundle.text(1, f.users[u]).integer(2, 1).text(3, f.body).text(4, f.device_id);
        bundle.integer(5, korvel::support::now_unix()).integer(6, size).step();
      }
      commit.step();
    }
    std::uint64_t commits = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
      const std::size_t u = commits % users;
      const std::string id = korvel::support::new_uuid_v4();
      const std::int64_t now = korvel::support::now_unix();
      if (upload) {
        begin.step();
        const std::int64_t next = ++f.generations[u];
        bump.text(1, f.users[u]).step();
        user_row.text(1, f.users[u]).read_rows();
        bundle_state.text(1, f.users[u]).text(2, "skins").read_rows();
        used.text(1, f.users[u]).read_rows();
        bundle.text(1, f.users[u]).integer(2, next).text(3, f.body).text(4, f.device_id).integer(5, now);
        bundle.integer(6, size).step();
        event.text(1, id).integer(2, now).text(3, f.users[u]).text(4, f.device_id).text(5, "upload");
        event.integer(6, next).integer(7, size).step();
      } else {
        bundle_row.text(1, f.users[u]).text(2, "skins").read_rows();
        begin.step();
        event.text(1, id).integer(2, now).text(3, f.users[u]).text(4, f.device_id).text(5, "download");
        event.integer(6, 1).integer(7, size).step();
      }
      commit.step();
      ++commits;
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s commits_per_second=%.0f commits=%llu seconds=%.2f\n", mode.c_str(), commits / took,
                static_cast<unsigned long long>(commits), took);
    sqlite3_close_v2(db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "raw_commit: %s\n", e.what());
    return 1;
  }
  return 0;
}
