#pragma once
// What one account may do at once on the sync routes: how many upload bodies it may have in
// flight and how fast it may call. Both are kept per user id and forget an account once it is
// idle, so their memory follows the accounts in use, not every account ever seen. Beside them
// the login-attempt table, which holds each client address to its attempts.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "support/async.hpp"
#include "support/limits.hpp"

namespace korvel::api {

// Upload bodies in flight per account: a further upload of the same account waits its turn.
class UploadSlots {
 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

   private:
    friend class UploadSlots;
    UploadSlots* owner_ = nullptr;
    std::string user_id_;
    support::AsyncSemaphore::Permit permit_;
    void leave() noexcept;
  };

  explicit UploadSlots(std::size_t per_account) : per_account_(per_account) {}

  // Waits until the account has a free slot; cancelled with the request, like any wait.
  boost::asio::awaitable<Slot> acquire(const std::string& user_id);
  // Accounts with a slot taken or awaited.
  std::size_t accounts() const;

 private:
  struct Entry {
    explicit Entry(std::size_t slots) : slots(slots) {}
    support::AsyncSemaphore slots;
    std::size_t users = 0;  // holders and waiters
  };
  support::AsyncSemaphore& enter(const std::string& user_id);
  void leave(const std::string& user_id) noexcept;

  const std::size_t per_account_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

// A token bucket per account: `burst` requests at once, then `per_second`. The buckets lie in
// shards of their own, each under its own lock, so that requests of different accounts seldom
// wait for each other; a shard forgets the accounts whose buckets have filled up again.
class RequestRate {
 public:
  using Clock = std::chrono::steady_clock;

  RequestRate(double burst, double per_second);

  // Takes one request from the account's bucket; false when it is empty.
  bool allow(const std::string& user_id, Clock::time_point now);
  std::size_t accounts() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Bucket> buckets;
    Clock::time_point last_sweep{};
  };
  static constexpr std::size_t kShards = 32;
  // A shard looks for idle accounts only once it holds this many.
  static constexpr std::size_t kSweepFrom = 256;

  void sweep(Shard& shard, Clock::time_point now);

  const double burst_;
  const double per_second_;
  const Clock::duration refill_;  // from empty to full
  std::array<Shard, kShards> shards_;
};

// One entry of the login-attempt table.
struct AttemptBucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last_attempt;
};

// The login-attempt table: a bucket per client key, and the keys in the order they were last
// seen, so that the stale ones lie at the front and a full table gives up the one seen longest
// ago rather than refusing a newcomer.
class AttemptTable {
 public:
  explicit AttemptTable(support::Limits::LoginAttempts limits = {}) : limits_(limits) {}

  // The limiter's figures: the bucket of each address and the table's size.
  const support::Limits::LoginAttempts& limits() const { return limits_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(const std::string& key) const { return entries_.contains(key); }
  // The bucket of `key`, added with `fresh` when absent; either way now the last seen.
  AttemptBucket& touch(const std::string& key, const AttemptBucket& fresh);
  // The key seen longest ago; the table must not be empty.
  const AttemptBucket& oldest() const { return entries_.at(order_.front()).bucket; }
  void drop_oldest();

 private:
  using Order = std::list<std::string>;
  struct Entry {
    AttemptBucket bucket;
    Order::iterator seen;
  };
  support::Limits::LoginAttempts limits_;
  std::unordered_map<std::string, Entry> entries_;
  Order order_;  // least recently seen first
};

// 429 "尝试过于频繁，请稍后重试" when the account has used up its requests for now.
void check_sync_rate(RequestRate& rate, const std::string& user_id);

}  // namespace korvel::api
