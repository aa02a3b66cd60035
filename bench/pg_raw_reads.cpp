// The reference figure for authenticated reads on PostgreSQL: the two SELECTs of the session
// check (the live session by token hash, then its active user) sent directly with libpq, one
// pair after another on each of CONNECTIONS connections (one thread each), as many pairs per
// second as the server answers.
//
//   pg_raw_reads URL SECONDS CONNECTIONS TOKEN_HASH
//
// Prints one line: "pg_reads pairs_per_second=<n> pairs=<n> seconds=<s>".
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool run_pair(PGconn* c, const std::string& token_hash) {
  const std::string now = std::to_string(std::time(nullptr));
  const char* session_args[] = {token_hash.c_str(), now.c_str()};
  PGresult* s = PQexecParams(c, "SELECT * FROM kr_sessions WHERE token_hash=$1 AND expires>$2", 2, nullptr,
                             session_args, nullptr, nullptr, 0);
  bool ok = PQresultStatus(s) == PGRES_TUPLES_OK && PQntuples(s) == 1;
  std::string user = ok ? PQgetvalue(s, 0, PQfnumber(s, "user_id")) : "";
  PQclear(s);
  if (!ok) return false;
  const char* user_args[] = {user.c_str()};
  PGresult* u = PQexecParams(c, "SELECT * FROM kr_users WHERE id=$1 AND status='active'", 1, nullptr, user_args,
                             nullptr, nullptr, 0);
  ok = PQresultStatus(u) == PGRES_TUPLES_OK && PQntuples(u) == 1;
  PQclear(u);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL SECONDS CONNECTIONS TOKEN_HASH\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const double seconds = std::atof(argv[2]);
  const int connections = std::atoi(argv[3]);
  const std::string token_hash = argv[4];
  std::vector<PGconn*> conns;
  for (int i = 0; i < connections; ++i) {
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "pg_raw_reads: %s", PQerrorMessage(c));
      return 1;
    }
    if (!run_pair(c, token_hash)) {
      std::fprintf(stderr, "pg_raw_reads: the session and user rows are not there\n");
      return 1;
    }
    conns.push_back(c);
  }
  std::atomic<std::uint64_t> pairs{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (PGconn* c : conns) {
    threads.emplace_back([&, c] {
      std::uint64_t mine = 0;
      while (Clock::now() < end) {
        if (!run_pair(c, token_hash)) {
          failed = true;
          break;
        }
        ++mine;
      }
      pairs += mine;
    });
  }
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  for (PGconn* c : conns) PQfinish(c);
  if (failed) {
    std::fprintf(stderr, "pg_raw_reads: a pair failed\n");
    return 1;
  }
  std::printf("pg_reads pairs_per_second=%.0f pairs=%llu seconds=%.2f\n", pairs.load() / took,
              static_cast<unsigned long long>(pairs.load()), took);
  return 0;
}
