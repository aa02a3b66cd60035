#pragma once
// A server on a loopback port run by a few threads, a handler with the routes the tests use,
// and small ways to talk to it: curl, node and a raw socket.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.hpp"

namespace korvel::net::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lets coroutines wait until a test opens it (or a safety limit passes).
class Gate {
 public:
  asio::awaitable<bool> wait(std::chrono::seconds limit) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, limit);
    {
      std::lock_guard lock(mutex_);
      if (open_) co_return true;
      waiters_.push_back(timer);
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    co_return open_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    for (auto& t : waiters_) asio::post(t->get_executor(), [t] { t->cancel(); });
    waiters_.clear();
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

// A one-shot flag a test thread can block on.
class Latch {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct App {
  Gate gate;
  Latch gate_entered;
  std::atomic<bool> gate_cancelled{false};
  Gate together;
  std::atomic<int> together_count{0};
  std::mutex mutex;
  std::vector<std::string> seen;  // targets in arrival order

  Handler handler();
};

struct Reply {
  int exit = -1;
  std::string out;
};

// Runs a shell command and returns its standard output.
Reply shell(const std::string& command);

// Writes `bytes` to 127.0.0.1/::1 `port` and returns everything read until the peer closes.
std::string raw_exchange(const std::string& ip, std::uint16_t port, const std::string& bytes);
// A cheap checksum (FNV-1a) so a test can tell the bytes arrived intact and in order; /upload
// answers "got=<size> sum=<checksum>".
std::uint64_t checksum(const std::string& s);
// `n` bytes that differ from their neighbours, so that a body cut, doubled or reordered shows:
// byte i is (i * 7919 + i / 1024) % 251. /pattern?n=N answers them.
std::string pattern(std::size_t n);

class TestServer {
 public:
  TestServer(App& app, ServerOptions options = {}, std::string ip = "127.0.0.1");
  ~TestServer();

  std::uint16_t port() const { return server_->port(); }
  std::string url(const std::string& path, bool tls = false) const;
  Server& server() { return *server_; }
  // Whether run() has returned, waiting at most `limit`.
  bool finished(std::chrono::milliseconds limit);
  // Waits up to `limit` until the listener holds exactly `want` (see HeldConnections).
  ::testing::AssertionResult holds(const HeldConnections& want, std::chrono::milliseconds limit = 30s);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::string ip_;
  std::shared_ptr<Server> server_;
  std::future<void> done_;
};

// Certificate and keys made once per test program in a temporary directory.
struct TlsFiles {
  std::string dir, cert, key, other_key;
  static const TlsFiles& get();
};

std::string read_file(const std::string& path);

}  // namespace korvel::net::testing
