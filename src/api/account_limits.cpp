/*
 * Implements the per-account upload slots and request rate, and the login-attempt limiter with its
 * tables. UploadSlots keeps one semaphore per user with a count of holders and waiters: enter
 * creates it, and each Slot's leave erases it once that count drops to zero. RequestRate refills a
 * bucket only when allow is called, and sweeps a shard's idle buckets once the shard is large.
 * AttemptTable ranks each entry by the instant its bucket is full again, then by last sighting, in
 * an ordered map, so the entry to evict is always at the front. LoginAttempts runs three such
 * levels, an account table and RecentLogins under one mutex.
 */
#include "api/account_limits.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "api/api_error.hpp"

namespace korvel::api {

// The source's owner is cleared, so its destructor does not leave the entry a second time; the
// user count moves with the slot unchanged.
UploadSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      user_id_(std::move(other.user_id_)),
      permit_(std::move(other.permit_)) {}

UploadSlots::Slot& UploadSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // This slot's own permit and entry are given up before it takes over the other's.
    leave();
    owner_ = std::exchange(other.owner_, nullptr);
    user_id_ = std::move(other.user_id_);
    permit_ = std::move(other.permit_);
  }
  return *this;
}

UploadSlots::Slot::~Slot() { leave(); }

void UploadSlots::Slot::leave() noexcept {
  // The permit goes back before the entry may go: a waiter it wakes still counts as a user.
  permit_.release();
  // The exchange clears owner_, so a second call or a moved-from slot does not decrement the user
  // count again.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->leave(user_id_);
}

support::AsyncSemaphore& UploadSlots::enter(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[user_id];
  // The unique_ptr keeps the semaphore at a fixed address when entries_ rehashes, because the
  // reference returned here is used after the lock is released.
  if (!entry) entry = std::make_unique<Entry>(per_account_);
  ++entry->users;
  return entry->slots;
}

void UploadSlots::leave(const std::string& user_id) noexcept {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(user_id);
  // The entry goes when its last holder or waiter leaves; an unknown id is ignored.
  if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
}

boost::asio::awaitable<UploadSlots::Slot> UploadSlots::acquire(const std::string& user_id) {
  Slot slot;
  support::AsyncSemaphore& slots = enter(user_id);
  // From here on the slot leaves the entry again, also when the wait is cancelled.
  slot.owner_ = this;
  slot.user_id_ = user_id;
  // The wait runs outside mutex_, on the semaphore that enter returned.
  slot.permit_ = co_await slots.acquire();
  co_return slot;
}

std::size_t UploadSlots::accounts() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Time from empty to full: with burst 10 and per_second 2, refill_ is 5 s.
RequestRate::RequestRate(double burst, double per_second)
    : burst_(burst),
      per_second_(per_second),
      refill_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(burst / per_second))) {}

bool RequestRate::allow(const std::string& user_id, Clock::time_point now) {
  // Each account always maps to the same one of the 32 shards, so its bucket is only ever touched
  // under that shard's lock.
  Shard& shard = shards_[std::hash<std::string>{}(user_id) % kShards];
  std::lock_guard lock(shard.mutex);
  if (shard.buckets.size() >= kSweepFrom) sweep(shard, now);
  // A new account starts full: with burst 10, this call leaves it 9.
  auto [it, added] = shard.buckets.try_emplace(user_id, Bucket{burst_, now});
  Bucket& bucket = it->second;
  // Refill happens only when time has moved forward: with 0 tokens, 2 s elapsed and per_second 2,
  // the bucket holds 4, capped at burst.
  if (!added && now > bucket.last) {
    bucket.tokens =
        std::min(burst_, bucket.tokens + std::chrono::duration<double>(now - bucket.last).count() * per_second_);
  }
  // An earlier `now` from a racing caller never moves `last` back, so the same time span is never
  // credited twice.
  bucket.last = std::max(bucket.last, now);
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

// A bucket that has filled up again holds nothing a new one would not: it goes. At most once per
// refill time, so that a shard full of busy accounts is not scanned on every request.
void RequestRate::sweep(Shard& shard, Clock::time_point now) {
  if (now - shard.last_sweep < refill_) return;
  shard.last_sweep = now;
  // A bucket idle for refill_ is full again: with refill_ 5 s, one last used 6 s ago is erased.
  std::erase_if(shard.buckets, [&](const auto& entry) { return now - entry.second.last >= refill_; });
}

std::size_t RequestRate::accounts() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.buckets.size();
  }
  return n;
}

AttemptTable::Clock::duration AttemptTable::per_attempt() const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(size_.seconds_per_attempt));
}

double AttemptTable::tokens(const std::string& key, Clock::time_point now) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return size_.burst;
  // A clock reading before the last sighting adds nothing.
  const Clock::time_point at = std::max(now, it->second.last_seen);
  if (it->second.full_at <= at) return size_.burst;
  const double missing = std::chrono::duration<double>(it->second.full_at - at).count() / size_.seconds_per_attempt;
  return std::max(0.0, size_.burst - missing);
}

template <class Change>
void AttemptTable::update(Entries::iterator it, Change change) {
  // Every `seen` value is unique, so each rank names one entry; removing and re-adding it keeps
  // order_ in step with the changed fields.
  order_.erase(rank(it->second));
  change(it->second);
  order_.emplace(rank(it->second), &it->first);
}

void AttemptTable::take(const std::string& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Room is made before the newcomer is inserted, so it can never be the one evicted.
    make_room(now);
    // A fresh entry starts full (full_at is now); the update below then charges its first attempt,
    // so with 10 s per attempt it is full again 10 s from now.
    it = entries_.emplace(key, Entry{.full_at = now, .last_seen = now}).first;
    it->second.seen = ++sightings_;
    order_.emplace(rank(it->second), &it->first);
  }
  update(it, [&](Entry& entry) {
    entry.last_seen = std::max(now, entry.last_seen);
    // A bucket already full restarts from the last sighting, not from a full_at in the past, so an
    // attempt is never charged against idle time.
    entry.full_at = std::max(entry.full_at, entry.last_seen) + per_attempt();
    entry.seen = ++sightings_;
  });
}

void AttemptTable::see(const std::string& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;  // a full bucket, as it would be
  update(it, [&](Entry& entry) {
    entry.last_seen = std::max(now, entry.last_seen);
    entry.seen = ++sightings_;
  });
}

void AttemptTable::give_back(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // full_at may move before now; the entry then counts as full and is pruned first.
  update(it, [&](Entry& entry) { entry.full_at -= per_attempt(); });
}

void AttemptTable::prune(Clock::time_point now) {
  // order_ starts with the earliest full_at, so every full bucket sits at the front and the loop
  // stops at the first one that is not full.
  while (!order_.empty() && order_.begin()->first.first <= now) {
    const std::string* key = order_.begin()->second;
    order_.erase(order_.begin());
    entries_.erase(*key);
  }
}

// A newcomer is always admitted: refusing it instead would let a burst of one-shot attempts
// from fresh addresses lock every other new address out.
void AttemptTable::make_room(Clock::time_point now) {
  if (entries_.size() < size_.entries) return;
  prune(now);
  // The remaining entries are evicted from the front: the most attempts left, then the one seen
  // longest ago.
  while (!order_.empty() && entries_.size() >= size_.entries) {
    const std::string* key = order_.begin()->second;
    order_.erase(order_.begin());
    entries_.erase(*key);
  }
}

// All three structures are kept in step; an account with no pair left loses its list.
void RecentLogins::erase(Entries::iterator it) {
  order_.erase(it->second.place);
  auto mine = of_account_.find(it->second.account);
  mine->second.erase(it->second.account_place);
  if (mine->second.empty()) of_account_.erase(mine);
  at_.erase(it);
}

void RecentLogins::note(const std::string& pair, const std::string& account, Clock::time_point now) {
  if (auto it = at_.find(pair); it != at_.end()) {
    if (it->second.account == account) {
      it->second.at = now;
      // splice moves the node to the end without invalidating the iterators stored in the entry.
      order_.splice(order_.end(), order_, it->second.place);
      Order& mine = of_account_.at(account);
      mine.splice(mine.end(), mine, it->second.account_place);
      return;
    }
    erase(it);  // the name now leads to another account: counted with that one
  }
  // The lookup is repeated on every pass because erase can remove the account's list once it is
  // empty.
  for (auto mine = of_account_.find(account); mine != of_account_.end() && mine->second.size() >= per_account_;
       mine = of_account_.find(account)) {
    erase(at_.find(mine->second.front()));
  }
  // order_ runs from the oldest success, so this drops expired pairs and those over capacity until
  // the front is recent enough.
  while (!order_.empty() && (at_.size() >= entries_ || now - at_.at(order_.front()).at >= within_)) {
    erase(at_.find(order_.front()));
  }
  // With a capacity of zero, the loops above have already emptied the tables and no pair is
  // stored.
  if (entries_ == 0 || per_account_ == 0) return;
  Order& mine = of_account_[account];
  const Order::iterator place = order_.insert(order_.end(), pair);
  const Order::iterator account_place = mine.insert(mine.end(), pair);
  at_.emplace(pair, Entry{now, account, place, account_place});
}

std::optional<std::string> RecentLogins::account_of(const std::string& pair, Clock::time_point now) const {
  auto it = at_.find(pair);
  // An expired pair stays stored but is reported absent; a later note removes it.
  if (it == at_.end() || now - it->second.at >= within_) return std::nullopt;
  return it->second.account;
}

void RecentLogins::forget(const std::string& pair) {
  if (auto it = at_.find(pair); it != at_.end()) erase(it);
}

namespace {

// An address key never holds a NUL, so the first one ends it whatever the name holds.
std::string pair_key(const AttemptKeys& keys, const std::string& name_key) {
  std::string pair = keys.address;
  pair += '\0';
  pair += name_key;
  return pair;
}

}  // namespace

LoginAttempts::LoginAttempts(const support::Limits::LoginAttempts& limits)
    : addresses_({limits.burst, limits.seconds_per_attempt, limits.addresses}),
      networks_({limits.network_burst, limits.network_seconds_per_attempt, limits.networks}),
      sites_({limits.site_burst, limits.site_seconds_per_attempt, limits.sites}),
      accounts_({limits.account_burst, limits.account_seconds_per_attempt, limits.accounts}),
      recent_(limits.logged_in_within, limits.logged_in_pairs, limits.logged_in_pairs_per_account) {}

template <class F>
void LoginAttempts::each_level(const AttemptKeys& keys, F f) {
  f(addresses_, keys.address);
  // A level is skipped when the address has no key for it, as with an IPv4 address, which has no
  // site.
  if (!keys.network.empty()) f(networks_, keys.network);
  if (!keys.site.empty()) f(sites_, keys.site);
}

bool LoginAttempts::take(const AttemptKeys& keys, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  bool allowed = true;
  // The first pass only reads, so one empty level leaves every other bucket untouched.
  each_level(keys,
             [&](AttemptTable& table, const std::string& key) { allowed = allowed && table.tokens(key, now) >= 1; });
  each_level(keys, [&](AttemptTable& table, const std::string& key) {
    if (allowed) {
      table.take(key, now);
    } else {
      // A refused attempt still refreshes the sighting, which moves the key back among equals in
      // eviction order.
      table.see(key, now);
    }
  });
  return allowed;
}

void LoginAttempts::give_back(const AttemptKeys& keys) {
  std::lock_guard lock(mutex_);
  each_level(keys, [](AttemptTable& table, const std::string& key) { table.give_back(key); });
}

// The caller holds mutex_.
bool LoginAttempts::take_account_locked(const std::string& account, Clock::time_point now) {
  if (accounts_.tokens(account, now) < 1) {
    accounts_.see(account, now);
    return false;
  }
  accounts_.take(account, now);
  return true;
}

std::string LoginAttempts::first_in_line(const AttemptKeys& keys, const std::string& name_key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> account = recent_.account_of(pair_key(keys, name_key), now);
  // The account's bucket is only charged when the pair's success is recent.
  if (!account || !take_account_locked(*account, now)) return {};
  return std::move(*account);
}

bool LoginAttempts::account_first(const std::string& account, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return take_account_locked(account, now);
}

void LoginAttempts::give_back_account(const std::string& account) {
  std::lock_guard lock(mutex_);
  accounts_.give_back(account);
}

void LoginAttempts::note_success(const AttemptKeys& keys, const std::string& name_key, const std::string& account,
                                 Clock::time_point now) {
  std::lock_guard lock(mutex_);
  recent_.note(pair_key(keys, name_key), account, now);
}

void LoginAttempts::note_failure(const AttemptKeys& keys, const std::string& name_key) {
  std::lock_guard lock(mutex_);
  // A failed password drops the pair, so that address loses its head start for this name at once.
  recent_.forget(pair_key(keys, name_key));
}

void check_sync_rate(RequestRate& rate, const std::string& user_id) {
  // The steady clock is read here, so callers do not pass a time.
  if (!rate.allow(user_id, RequestRate::Clock::now())) throw too_many_attempts();
}

}  // namespace korvel::api
