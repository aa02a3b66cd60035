#include "support/blocking.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

namespace korvel::support {
namespace {

std::mutex pool_mutex;
std::unique_ptr<boost::asio::thread_pool> pool;

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  std::lock_guard lock(pool_mutex);
  if (!pool) {
    // Room for every database connection and a few hashes at once.
    std::size_t threads = std::max<std::size_t>(16, std::thread::hardware_concurrency() * 2);
    pool = std::make_unique<boost::asio::thread_pool>(threads);
  }
  return *pool;
}

void join_blocking_pool() {
  boost::asio::thread_pool* p = nullptr;
  {
    std::lock_guard lock(pool_mutex);
    p = pool.get();
  }
  // Only the program's teardown joins, on one thread, so the pool is not destroyed meanwhile.
  if (p) p->join();
}

void shutdown_blocking_pool() {
  std::unique_ptr<boost::asio::thread_pool> p;
  {
    std::lock_guard lock(pool_mutex);
    p = std::move(pool);
  }
  if (p) p->join();
}

}  // namespace korvel::support
