#pragma once
// The read-only SQLite connections beside the one writer, kept per I/O context; one is used by
// one task at a time. Every SELECT on the pool outside a transaction takes one and gives it
// back, on every I/O thread at once: so no lock is shared by all of them. The count of readers
// in use is atomic, and the idle readers lie in shards chosen by context, so a thread meets only
// the rare other context that falls into its shard.
//
// Why the readers keep every guarantee of the one-connection pool: such a SELECT is its own read
// transaction in WAL mode, so it sees every change committed before it started and nothing
// uncommitted, and a change is committed before its request answers. A reader collects its
// result whole and resets the statement before it is handed back, so no read transaction
// outlives its statement and none pins an old snapshot that would keep a checkpoint from
// emptying the write-ahead log.
#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "db/pool/opened_connection.hpp"

namespace korvel::db::detail {

class Readers {
 public:
  struct Taken {
    Opened opened;  // empty: open a new one
    const void* context = nullptr;
  };

  explicit Readers(std::size_t limit) : limit_(limit) {}
  ~Readers();

  // A reader of `context`, or the place to open one; nothing when every reader is in use.
  std::optional<Taken> take(const void* context, std::chrono::seconds idle_timeout, std::chrono::seconds lifetime);
  void give_back(Taken t, bool keep);

  // Refuses further readers and completes once every reader has come back and been closed.
  boost::asio::awaitable<void> close();

  std::size_t open() const { return open_; }

 private:
  struct Idle {
    Opened opened;
    Clock::time_point since;
    const void* context;
  };
  struct Shard {
    std::mutex mutex;
    std::vector<Idle> idle;
  };
  static constexpr std::size_t shard_count = 16;

  Shard& shard_of(const void* context);
  std::vector<std::unique_ptr<driver::Connection>> take_all_idle();

  const std::size_t limit_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> in_use_{0};
  std::atomic<std::size_t> open_{0};
  std::array<Shard, shard_count> shards_;
};

}  // namespace korvel::db::detail
