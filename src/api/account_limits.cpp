#include "api/account_limits.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "api/api_error.hpp"

namespace korvel::api {

UploadSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      user_id_(std::move(other.user_id_)),
      permit_(std::move(other.permit_)) {}

UploadSlots::Slot& UploadSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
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
  if (auto* owner = std::exchange(owner_, nullptr)) owner->leave(user_id_);
}

support::AsyncSemaphore& UploadSlots::enter(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[user_id];
  if (!entry) entry = std::make_unique<Entry>(per_account_);
  ++entry->users;
  return entry->slots;
}

void UploadSlots::leave(const std::string& user_id) noexcept {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(user_id);
  if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
}

boost::asio::awaitable<UploadSlots::Slot> UploadSlots::acquire(const std::string& user_id) {
  Slot slot;
  support::AsyncSemaphore& slots = enter(user_id);
  // From here on the slot leaves the entry again, also when the wait is cancelled.
  slot.owner_ = this;
  slot.user_id_ = user_id;
  slot.permit_ = co_await slots.acquire();
  co_return slot;
}

std::size_t UploadSlots::accounts() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

RequestRate::RequestRate(double burst, double per_second)
    : burst_(burst),
      per_second_(per_second),
      refill_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(burst / per_second))) {}

bool RequestRate::allow(const std::string& user_id, Clock::time_point now) {
  Shard& shard = shards_[std::hash<std::string>{}(user_id) % kShards];
  std::lock_guard lock(shard.mutex);
  if (shard.buckets.size() >= kSweepFrom) sweep(shard, now);
  auto [it, added] = shard.buckets.try_emplace(user_id, Bucket{burst_, now});
  Bucket& bucket = it->second;
  if (!added && now > bucket.last) {
    bucket.tokens = std::min(burst_, bucket.tokens + std::chrono::duration<double>(now - bucket.last).count() * per_second_);
  }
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

AttemptBucket& AttemptTable::touch(const std::string& key, const AttemptBucket& fresh) {
  auto [it, added] = entries_.try_emplace(key, Entry{fresh, {}});
  if (added) {
    it->second.seen = order_.insert(order_.end(), key);
  } else {
    order_.splice(order_.end(), order_, it->second.seen);
  }
  return it->second.bucket;
}

void AttemptTable::drop_oldest() {
  entries_.erase(order_.front());
  order_.pop_front();
}

void check_sync_rate(RequestRate& rate, const std::string& user_id) {
  if (!rate.allow(user_id, RequestRate::Clock::now())) throw ApiError(429, "尝试过于频繁，请稍后重试");
}

}  // namespace korvel::api
