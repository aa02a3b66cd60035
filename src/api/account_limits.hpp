#pragma once
// What one account may do at once on the sync routes: how many upload bodies it may have in
// flight and how fast it may call. Both are kept per user id and forget an account once it is
// idle, so their memory follows the accounts in use, not every account ever seen. Beside them
// the login-attempt limiter, which holds each client address and its networks to their
// attempts, and remembers which address logged in to which account lately.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// One level of the login-attempt limiter: a token bucket per key, at most `entries` of them.
// A bucket is held as the instant it will be full again, which refilling does not move, so the
// table keeps its entries in the order of what they hold. When it is full, the buckets that are
// full again go first (they hold nothing an absent entry does not), then the one with the most
// attempts left, among equals the one seen longest ago: an address that spent its attempts
// goes last.
class AttemptTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Size {
    double burst;                // attempts at once
    double seconds_per_attempt;  // one regained every this many seconds
    std::size_t entries;         // keys held at most
  };

  explicit AttemptTable(Size size) : size_(size) {}
  AttemptTable(const AttemptTable&) = delete;  // the order points into the entries
  AttemptTable& operator=(const AttemptTable&) = delete;

  std::size_t size() const { return entries_.size(); }
  bool contains(const std::string& key) const { return entries_.contains(key); }
  // What `key` has left at `now`; the whole burst for a key the table does not hold.
  double tokens(const std::string& key, Clock::time_point now) const;
  // Takes one attempt from `key`, which has one left. A newcomer in a full table takes the
  // place of the entry that holds the least.
  void take(const std::string& key, Clock::time_point now);
  // A refused attempt of `key`: nothing is taken, the key is only seen.
  void see(const std::string& key, Clock::time_point now);
  // Gives back one attempt taken from `key`.
  void give_back(const std::string& key);
  // Drops the buckets that are full again at `now`.
  void prune(Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point full_at;
    Clock::time_point last_seen;
    std::uint64_t seen = 0;  // when it was last seen, counted in sightings: the tie-break
  };
  using Rank = std::pair<Clock::time_point, std::uint64_t>;
  using Entries = std::unordered_map<std::string, Entry>;

  static Rank rank(const Entry& entry) { return {entry.full_at, entry.seen}; }
  Clock::duration per_attempt() const;
  // Re-ranks the entry after `change` has moved its bucket or its sighting.
  template <class Change>
  void update(Entries::iterator it, Change change);
  void make_room(Clock::time_point now);

  Size size_;
  Entries entries_;
  std::map<Rank, const std::string*> order_;  // the entry that holds the least first
  std::uint64_t sightings_ = 0;
};

// The address and account pairs whose password worked lately, so that such a client goes first
// for a login permit while others crowd them: a pair proves a password, which an address alone
// does not (any account could earn it). Each pair names the account it logged in to. At most
// `entries`, and `per_account` of one account, so that one account's many addresses cannot push
// everyone else's out; when full, the one whose success lies longest ago goes (of that account,
// when it is the account that is full).
class RecentLogins {
 public:
  using Clock = std::chrono::steady_clock;
  RecentLogins(std::chrono::seconds within, std::size_t entries, std::size_t per_account)
      : within_(within), entries_(entries), per_account_(per_account) {}

  void note(const std::string& pair, const std::string& account, Clock::time_point now);
  // The account of the pair when its success is recent enough.
  std::optional<std::string> account_of(const std::string& pair, Clock::time_point now) const;
  void forget(const std::string& pair);
  std::size_t size() const { return at_.size(); }

 private:
  using Order = std::list<std::string>;  // the success longest ago first
  struct Entry {
    Clock::time_point at;
    std::string account;
    Order::iterator place;          // in `order_`
    Order::iterator account_place;  // in its account's order
  };
  using Entries = std::unordered_map<std::string, Entry>;
  void erase(Entries::iterator it);

  std::chrono::seconds within_;
  std::size_t entries_;
  std::size_t per_account_;
  Entries at_;
  Order order_;
  std::unordered_map<std::string, Order> of_account_;
};

// The keys a client address is counted under: its own (an IPv4 address, an IPv6 /64), its
// network (IPv4 /24, IPv6 /56) and its site (IPv6 /48); empty where it has none.
struct AttemptKeys {
  std::string address;
  std::string network;
  std::string site;
};

// The login-attempt limiter: a bucket per address, bigger ones per network and per site, so
// that the many addresses of one network cannot guess at once for long; beside them the pairs
// of address and account that logged in lately, and a bucket per account for the requests that
// go first for a login permit. All under one lock, held only for a few map operations.
class LoginAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LoginAttempts(const support::Limits::LoginAttempts& limits = {});

  // One attempt: allowed when every bucket of the keys has one left, and then one is taken
  // from each; a refused attempt takes none.
  bool take(const AttemptKeys& keys, Clock::time_point now);
  // Gives back what `take` took, for a request turned away before any guess.
  void give_back(const AttemptKeys& keys);

  // The account a login as `name_key` from the keys' address may go first for: when that pair
  // logged in within the remembered time and the account has an attempt left in its bucket
  // (then taken). Empty otherwise.
  std::string first_in_line(const AttemptKeys& keys, const std::string& name_key, Clock::time_point now);
  // For a request of a session of `account`: whether it may go first (an attempt then taken).
  bool account_first(const std::string& account, Clock::time_point now);
  // Gives back what `first_in_line` or `account_first` took, for a request turned away.
  void give_back_account(const std::string& account);

  // A login as `name_key` from the keys' address into `account` whose password worked.
  void note_success(const AttemptKeys& keys, const std::string& name_key, const std::string& account,
                    Clock::time_point now);
  // One whose password did not: the pair goes first no more.
  void note_failure(const AttemptKeys& keys, const std::string& name_key);

 private:
  // `f(table, key)` for each level the keys have.
  template <class F>
  void each_level(const AttemptKeys& keys, F f);
  bool take_account_locked(const std::string& account, Clock::time_point now);

  mutable std::mutex mutex_;
  AttemptTable addresses_;
  AttemptTable networks_;
  AttemptTable sites_;
  AttemptTable accounts_;
  RecentLogins recent_;
};

// 429 "尝试过于频繁，请稍后重试" when the account has used up its requests for now.
void check_sync_rate(RequestRate& rate, const std::string& user_id);

}  // namespace korvel::api
