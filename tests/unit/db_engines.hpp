#pragma once
// Shared by the storage tests: run a coroutine to its end on a multi-threaded io_context, and a
// throw-away database on either engine (SQLite in a temporary directory, PostgreSQL as a fresh
// database on the test server).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "db/db.hpp"
#include "support/failure.hpp"
#include "support/random.hpp"

namespace korvel::db::testing {

namespace asio = boost::asio;

// A few io_contexts, each run by its own thread, as the server runs them.
class Contexts {
 public:
  explicit Contexts(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& c : contexts_) threads_.emplace_back([io = c.get()] { io->run(); });
  }
  ~Contexts() {
    guards_.clear();
    for (auto& t : threads_) t.join();
  }
  std::size_t size() const { return contexts_.size(); }
  asio::io_context& context(std::size_t i) { return *contexts_[i]; }
  std::thread::id thread_of(std::size_t i) const { return threads_[i].get_id(); }

  // Runs the coroutine on context `i` and waits for its result.
  template <class T>
  T on(std::size_t i, std::function<asio::awaitable<T>()> make) {
    return asio::co_spawn(*contexts_[i], std::move(make), asio::use_future).get();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Runs the coroutine that `make()` returns on `threads` threads and hands back its result.
template <class F>
auto run(F make, int threads = 4) {
  using Awaitable = std::invoke_result_t<F&>;
  using T = typename Awaitable::value_type;
  asio::io_context io(threads);
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(make), [&](std::exception_ptr e) { failure = e; });
  } else {
    asio::co_spawn(io, std::move(make), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) result = std::move(v);
    });
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The message of the Failure that `make()` throws, or "" when it succeeds.
template <class F>
std::string failure_of(F make) {
  try {
    run(std::move(make));
  } catch (const support::Failure& f) {
    return f.message();
  }
  return "";
}

inline std::optional<std::string> pg_admin_url() {
  const char* dir = std::getenv("KORVEL_TEST_PG_DIR");
  if (!dir) return std::nullopt;
  std::ifstream in(std::filesystem::path(dir) / "url");
  std::string url;
  if (!in || !std::getline(in, url) || url.empty()) return std::nullopt;
  return url;
}

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

inline void pg_admin(const std::string& sql) {
  PGconn* c = PQconnectdb(pg_admin_url()->c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql.c_str());
  auto status = PQresultStatus(r);
  std::string error = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << error;
}

inline const char* engine_name(Kind k) { return k == Kind::sqlite ? "sqlite" : "postgres"; }

// A data directory and, for PostgreSQL, an empty database of its own.
class Scratch {
 public:
  explicit Scratch(Kind kind) : kind_(kind) {
    root_ = std::filesystem::temp_directory_path() / ("korvel-db-" + support::new_uuid_v4());
    std::filesystem::create_directories(root_);
    data_dir_ = root_ / "data";
    config_.database = engine_name(kind);
    if (kind == Kind::postgres) {
      pg_name_ = "t_" + support::new_uuid_v4().substr(0, 8);
      pg_admin("CREATE DATABASE " + pg_name_);
      std::string url = *pg_admin_url();
      auto at = url.find("@/postgres?");
      url.replace(at, std::string("@/postgres?").size(), "@/" + pg_name_ + "?");
      config_.database_url = url;
    }
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    if (!pg_name_.empty()) pg_admin("DROP DATABASE IF EXISTS " + pg_name_ + " WITH (FORCE)");
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  Kind kind() const { return kind_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const config::Config& config() const { return config_; }
  // Where a raw pool of this engine connects, bypassing open_database.
  ConnectTarget target() const {
    return {kind_, kind_ == Kind::sqlite ? (data_dir_ / "sync.sqlite").string() : config_.database_url};
  }

 private:
  Kind kind_;
  std::filesystem::path root_, data_dir_;
  config::Config config_;
  std::string pg_name_;
};

// Fixture for tests that run once per engine. The PostgreSQL half skips without a test server
// unless CI=true, where a missing server is a failure.
class EngineTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::postgres && !pg_admin_url()) {
      if (in_ci()) FAIL() << "PostgreSQL test server missing (KORVEL_TEST_PG_DIR/url) under CI";
      GTEST_SKIP() << "PostgreSQL not available: skipping PostgreSQL tests";
    }
    scratch_.emplace(GetParam());
  }
  void TearDown() override { scratch_.reset(); }
  Scratch& db() { return *scratch_; }

  std::optional<Scratch> scratch_;
};

inline std::string engine_param_name(const ::testing::TestParamInfo<Kind>& info) { return engine_name(info.param); }

#define KORVEL_BOTH_ENGINES(Suite)                                                                      \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                              \
                           ::testing::Values(::korvel::db::Kind::sqlite, ::korvel::db::Kind::postgres), \
                           ::korvel::db::testing::engine_param_name)

}  // namespace korvel::db::testing
