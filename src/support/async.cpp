/*
 * Implements the header's primitives on two internal queues. WaitQueue serves the semaphore, byte
 * budget, read-write lock and notice, each picking a Mode. FairQueue serves the fair semaphore.
 * AsyncMutex goes through AsyncSemaphore with one permit. Each primitive owns its queue through a
 * shared_ptr. A wait first tries a take without queueing, then suspends through async_initiate
 * into enqueue, which tries once more under the lock before queueing and hooking the cancellation
 * slot. Releases update the counters, move every waiter that can now take into a Ready list under
 * the lock, and post their resumptions only after unlocking.
 */
#include "support/async.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <mutex>

namespace asio = boost::asio;
using boost::system::error_code;

namespace korvel::support {
namespace async_detail {

// The suspended coroutine's completion handler, type-erased.
struct Resumer {
  virtual ~Resumer() = default;
  virtual void resume(error_code ec) = 0;
};
template <class Handler>
struct ResumerFor final : Resumer {
  explicit ResumerFor(Handler h) : handler(std::move(h)) {}
  // The handler is called as an rvalue, and only once, from the closure that resume() posts.
  void resume(error_code ec) override { std::move(handler)(ec); }
  Handler handler;
};

// One FIFO of suspended coroutines and the state of the primitive that owns it. Ownership is
// handed to waiters under the lock, so a release can never be overtaken by a newcomer.
class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  // Mode decides which state take_locked consults: permits_ for semaphore, readers_ and writer_
  // for rwlock, notice_set_ for notice.
  enum class Mode { semaphore, rwlock, notice };
  // The semaphore, byte budget and notice always pass shared; only the read-write lock asks for
  // exclusive.
  enum class Want { shared, exclusive };

  // permits matters only in semaphore mode; the rwlock and notice constructors pass 0.
  WaitQueue(Mode mode, std::size_t permits) : mode_(mode), permits_(permits) {}

  // Takes what `want` asks for (`amount` permits of a semaphore) at once when nobody is queued
  // and it is free; with `overtake`, also while others wait.
  bool try_take(Want want, std::size_t amount = 1, bool overtake = false) {
    std::lock_guard lock(mutex_);
    // Without overtake, a non-empty queue makes this fail even when enough is free, which keeps
    // try_acquire from jumping the line; AsyncByteBudget::try_reserve passes overtake.
    return (overtake || waiters_.empty()) && take_locked(want, amount);
  }

  asio::awaitable<void> wait(Want want, std::size_t amount = 1) {
    if (try_take(want, amount)) co_return;
    // Only trivially copyable captures here (the co_await rule in docs/ARCHITECTURE.md). The owning primitive outlives its
    // waiters.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [this, want, amount](auto handler) { enqueue(std::move(handler), want, amount); }, asio::use_awaitable);
  }

  // Example: 1 free, then 4 given back, so 5 free; a head asking 4 and a next asking 1 both go.
  // With only 4 free, the head goes and the next stays.
  void give_permit(std::size_t amount = 1) {
    Ready ready;
    {
      std::lock_guard lock(mutex_);
      permits_ += amount;
      pump_locked(ready);
    }
    resume_all(ready);
  }
  void end_shared() {
    Ready ready;
    {
      std::lock_guard lock(mutex_);
      // A ReadGuard is held, so readers_ is at least 1 here.
      --readers_;
      pump_locked(ready);
    }
    resume_all(ready);
  }
  void end_exclusive() {
    Ready ready;
    {
      std::lock_guard lock(mutex_);
      writer_ = false;
      pump_locked(ready);
    }
    resume_all(ready);
  }
  void set_notice() {
    Ready ready;
    {
      std::lock_guard lock(mutex_);
      // The notice never resets, and a set notice lets every waiter take, so this pump empties the
      // whole queue.
      notice_set_ = true;
      pump_locked(ready);
    }
    resume_all(ready);
  }
  bool notice_set() const {
    std::lock_guard lock(mutex_);
    return notice_set_;
  }
  std::size_t permits() const {
    std::lock_guard lock(mutex_);
    return permits_;
  }

 private:
  // Held by shared_ptr so the cancellation closure can keep only a weak_ptr. position is valid
  // only while queued is true.
  struct Waiter {
    std::unique_ptr<Resumer> handler;
    asio::any_io_executor executor;
    error_code result;
    Want want;
    std::size_t amount = 1;
    bool queued = false;
    std::list<std::shared_ptr<Waiter>>::iterator position;
  };

  template <class Handler>
  void enqueue(Handler handler, Want want, std::size_t amount) {
    // The slot and executor are read before the handler is moved into its ResumerFor, after which
    // they can no longer be reached.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>();
    waiter->want = want;
    waiter->amount = amount;
    waiter->executor = asio::get_associated_executor(handler);
    waiter->handler = std::make_unique<ResumerFor<Handler>>(std::move(handler));
    std::unique_lock lock(mutex_);
    // Ownership may have been released between the first look and now.
    if (waiters_.empty() && take_locked(want, amount)) {
      lock.unlock();
      // Even on this late success the resumption is posted, never run inline.
      resume(*waiter);
      return;
    }
    waiter->queued = true;
    waiter->position = waiters_.insert(waiters_.end(), waiter);
    // With no connected slot the wait cannot be cancelled and ends only by a grant.
    if (slot.is_connected()) {
      slot.assign(
          [weak_queue = weak_from_this(), weak_waiter = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            auto queue = weak_queue.lock();
            auto w = weak_waiter.lock();
            if (queue && w) queue->cancel(w);
          });
    }
  }

  void cancel(const std::shared_ptr<Waiter>& waiter) {
    Ready ready;
    {
      std::lock_guard lock(mutex_);
      // Already granted by a pump: its resumption is posted, so it must not be resumed a second
      // time.
      if (!waiter->queued) return;
      waiter->queued = false;
      waiters_.erase(waiter->position);
      // This result reaches the coroutine's handler, so its co_await ends with operation_aborted.
      waiter->result = asio::error::operation_aborted;
      ready.push_back(waiter);
      // A cancelled writer at the head may have been holding back readers.
      pump_locked(ready);
    }
    resume_all(ready);
  }

  // For the rwlock, a shared take succeeds whenever no writer holds, whatever the reader count; an
  // exclusive take needs readers_ 0 and no writer. A notice take consumes nothing.
  bool take_locked(Want want, std::size_t amount) {
    switch (mode_) {
      case Mode::semaphore:
        if (permits_ < amount) return false;
        permits_ -= amount;
        return true;
      case Mode::rwlock:
        if (writer_) return false;
        if (want == Want::shared) {
          ++readers_;
          return true;
        }
        if (readers_ != 0) return false;
        writer_ = true;
        return true;
      case Mode::notice:
        return notice_set_;
    }
    // Reached only for a Mode value outside the enum.
    return false;
  }

  using Ready = std::vector<std::shared_ptr<Waiter>>;

  void pump_locked(Ready& ready) {
    // Stops at the first waiter that cannot take, which keeps FIFO. Example: queue reader, reader,
    // writer, reader after a writer ends: both readers go, the writer waits on readers_ 2, and the
    // last reader stays behind it.
    while (!waiters_.empty() && take_locked(waiters_.front()->want, waiters_.front()->amount)) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      w->queued = false;
      ready.push_back(std::move(w));
    }
  }

  // Only after the lock is released: a resumed waiter may destroy the primitive at once, so
  // nothing of it may be touched after the first resumption is posted.
  static void resume_all(Ready& ready) {
    for (auto& w : ready) resume(*w);
  }
  // On the waiter's own executor, never inline.
  static void resume(Waiter& w) {
    // The handler leaves the Waiter for the posted closure; the error code is copied with it.
    asio::post(w.executor, [h = std::move(w.handler), ec = w.result]() { h->resume(ec); });
  }

  const Mode mode_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  // Free permits, or free bytes for a byte budget.
  std::size_t permits_ = 0;
  // Current read holders; writer_ is true while a write guard holds.
  std::size_t readers_ = 0;
  bool writer_ = false;
  bool notice_set_ = false;
};

// The lines of an AsyncFairSemaphore: one per key with waiters, in the order of their turns.
class FairQueue : public std::enable_shared_from_this<FairQueue> {
 public:
  explicit FairQueue(std::size_t permits) : permits_(permits) {}

  bool try_take() {
    std::lock_guard lock(mutex_);
    // Fails whenever any line has waiters, even with permits free.
    return take_locked();
  }

  asio::awaitable<void> wait(std::string_view key) {
    if (try_take()) co_return;
    // The key lives in this frame until the wait completes; the closure holds only pointers
    // (the co_await rule in docs/ARCHITECTURE.md). The owning semaphore outlives its waiters.
    const std::string owned(key);
    // The closure copies only this pointer; owned stays alive in this suspended frame.
    const std::string* named = &owned;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [this, named](auto handler) { enqueue(std::move(handler), *named); }, asio::use_awaitable);
  }

  void give_permit() {
    Ready ready;
    {
      std::lock_guard lock(mutex_);
      ++permits_;
      // Example: lines A (a1, a2) then B (b1). The first grant gives a1 and moves A to the back
      // (B, A); the next gives b1 and drops B, leaving A.
      while (permits_ > 0 && !turns_.empty()) {
        --permits_;
        ready.push_back(grant_locked());
      }
    }
    resume_all(ready);
  }

  std::size_t permits() const {
    std::lock_guard lock(mutex_);
    return permits_;
  }
  std::size_t keys() const {
    std::lock_guard lock(mutex_);
    return turns_.size();
  }

 private:
  struct Waiter;
  struct Line {
    std::string key;
    std::list<std::shared_ptr<Waiter>> waiters;
  };
  using Turns = std::list<Line>;
  struct Waiter {
    std::unique_ptr<Resumer> handler;
    asio::any_io_executor executor;
    error_code result;
    bool queued = false;
    Turns::iterator line;
    std::list<std::shared_ptr<Waiter>>::iterator position;
  };
  using Ready = std::vector<std::shared_ptr<Waiter>>;

  // Only while nobody waits: a waiter is never overtaken.
  bool take_locked() {
    // A non-empty turns_ blocks every take, which is what keeps waiters from being overtaken.
    if (!turns_.empty() || permits_ == 0) return false;
    --permits_;
    return true;
  }

  template <class Handler>
  void enqueue(Handler handler, const std::string& key) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>();
    waiter->executor = asio::get_associated_executor(handler);
    waiter->handler = std::make_unique<ResumerFor<Handler>>(std::move(handler));
    std::unique_lock lock(mutex_);
    // A permit may have come back between the first look and now.
    if (take_locked()) {
      lock.unlock();
      resume(*waiter);
      return;
    }
    // At most one line per key: a key that already waits queues behind its own earlier waiters.
    auto found = by_key_.find(key);
    Turns::iterator line;
    if (found == by_key_.end()) {
      // A key that starts waiting takes its turn after every key already waiting.
      line = turns_.insert(turns_.end(), Line{.key = key, .waiters = {}});
      // The map key views the string inside the list node, not the caller's key.
      by_key_.emplace(line->key, line);
    } else {
      line = found->second;
    }
    waiter->queued = true;
    waiter->line = line;
    waiter->position = line->waiters.insert(line->waiters.end(), waiter);
    if (slot.is_connected()) {
      slot.assign(
          [weak_queue = weak_from_this(), weak_waiter = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            auto queue = weak_queue.lock();
            auto w = weak_waiter.lock();
            if (queue && w) queue->cancel(w);
          });
    }
  }

  // The oldest waiter of the line whose turn it is; the line goes to the back, or away when
  // this was its last waiter.
  std::shared_ptr<Waiter> grant_locked() {
    // Callers check that turns_ is non-empty.
    const Turns::iterator line = turns_.begin();
    std::shared_ptr<Waiter> w = std::move(line->waiters.front());
    line->waiters.pop_front();
    w->queued = false;
    if (line->waiters.empty()) {
      drop_line_locked(line);
    } else {
      // splice relinks the node without copying, so the by_key_ view and the stored iterators stay
      // valid.
      turns_.splice(turns_.end(), turns_, line);
    }
    return w;
  }

  void drop_line_locked(Turns::iterator line) {
    // Erased from the map first, since the map's key views line->key, which the list erase
    // destroys.
    by_key_.erase(line->key);
    turns_.erase(line);
  }

  void cancel(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mutex_);
      if (!waiter->queued) return;
      waiter->queued = false;
      waiter->line->waiters.erase(waiter->position);
      // Dropping the empty line keeps waiting_keys exact; if the key waits again later, it rejoins
      // at the back.
      if (waiter->line->waiters.empty()) drop_line_locked(waiter->line);
      waiter->result = asio::error::operation_aborted;
    }
    resume(*waiter);
  }

  // Only after the lock is released: a resumed waiter may destroy the semaphore at once.
  static void resume_all(Ready& ready) {
    for (auto& w : ready) resume(*w);
  }
  static void resume(Waiter& w) {
    asio::post(w.executor, [h = std::move(w.handler), ec = w.result]() { h->resume(ec); });
  }

  mutable std::mutex mutex_;
  std::size_t permits_;
  Turns turns_;
  // Views of the keys held in `turns_`, whose nodes never move.
  std::unordered_map<std::string_view, Turns::iterator> by_key_;
};

}  // namespace async_detail

using async_detail::FairQueue;
using async_detail::WaitQueue;

// Called by Hold::release, once per Permit that holds this semaphore.
void AsyncSemaphore::give_back() noexcept { queue_->give_permit(); }

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : queue_(std::make_shared<WaitQueue>(WaitQueue::Mode::semaphore, permits)) {}
AsyncSemaphore::~AsyncSemaphore() = default;

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  co_await queue_->wait(WaitQueue::Want::shared);
  // The Permit keeps a raw pointer to this semaphore, so it must be released before the semaphore
  // is destroyed. The fair semaphore and the byte budget keep their queue instead.
  co_return Permit(this);
}

asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire_for(
    std::chrono::steady_clock::duration timeout) {
  if (auto p = try_acquire()) co_return p;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Whichever side finishes first, || cancels the other. A cancelled acquire leaves the queue
  // through WaitQueue::cancel.
  auto race = acquire() || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  // Index 0 is the acquire side, so a permit arrived before the timer.
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  if (queue_->try_take(WaitQueue::Want::shared)) return Permit(this);
  return std::nullopt;
}

std::size_t AsyncSemaphore::available() const { return queue_->permits(); }

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { co_return Guard(co_await sem_.acquire()); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  // The Permit moves into the Guard, so unlock() is its release().
  if (auto p = sem_.try_acquire()) return Guard(std::move(*p));
  return std::nullopt;
}

void AsyncRwLock::ReadGuard::unlock() noexcept {
  // exchange nulls the owner first, so a second unlock, or one after a move, does nothing.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->queue_->end_shared();
}
void AsyncRwLock::WriteGuard::unlock() noexcept {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->queue_->end_exclusive();
}

AsyncRwLock::AsyncRwLock() : queue_(std::make_shared<WaitQueue>(WaitQueue::Mode::rwlock, 0)) {}
AsyncRwLock::~AsyncRwLock() = default;

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await queue_->wait(WaitQueue::Want::shared);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await queue_->wait(WaitQueue::Want::exclusive);
  co_return WriteGuard(this);
}

void AsyncFairSemaphore::Permit::release() noexcept {
  // Holds the queue, not the semaphore, so this still works after the AsyncFairSemaphore is gone.
  if (auto queue = std::exchange(queue_, nullptr)) queue->give_permit();
}

AsyncFairSemaphore::AsyncFairSemaphore(std::size_t permits) : queue_(std::make_shared<FairQueue>(permits)) {}
AsyncFairSemaphore::~AsyncFairSemaphore() = default;

// The key is copied inside FairQueue::wait, so a temporary key is fine.
asio::awaitable<AsyncFairSemaphore::Permit> AsyncFairSemaphore::acquire(std::string_view key) {
  co_await queue_->wait(key);
  co_return Permit(queue_);
}

std::optional<AsyncFairSemaphore::Permit> AsyncFairSemaphore::try_acquire() {
  if (queue_->try_take()) return Permit(queue_);
  return std::nullopt;
}

std::size_t AsyncFairSemaphore::available() const { return queue_->permits(); }
std::size_t AsyncFairSemaphore::waiting_keys() const { return queue_->keys(); }

void AsyncByteBudget::Reservation::release() noexcept {
  // bytes_ is zeroed along with queue_, so bytes() reads 0 after release.
  if (auto queue = std::exchange(queue_, nullptr)) queue->give_permit(std::exchange(bytes_, 0));
}

void AsyncByteBudget::Reservation::keep(std::size_t bytes) noexcept {
  // Example: holding 100, keep(30) returns 70 and leaves 30; keep(150) or keep(100) does nothing.
  if (!queue_ || bytes >= bytes_) return;
  const std::size_t back = bytes_ - bytes;
  bytes_ = bytes;
  queue_->give_permit(back);
}

AsyncByteBudget::AsyncByteBudget(std::size_t capacity)
    : capacity_(capacity), queue_(std::make_shared<WaitQueue>(WaitQueue::Mode::semaphore, capacity)) {}
AsyncByteBudget::~AsyncByteBudget() = default;

asio::awaitable<AsyncByteBudget::Reservation> AsyncByteBudget::reserve(std::size_t bytes) {
  // Example: capacity 1000 and reserve(5000) waits for all 1000 to be free, which eventually
  // happens once the others release.
  bytes = std::min(bytes, capacity_);
  co_await queue_->wait(WaitQueue::Want::shared, bytes);
  co_return Reservation(queue_, bytes);
}

std::optional<AsyncByteBudget::Reservation> AsyncByteBudget::try_reserve(std::size_t bytes) {
  bytes = std::min(bytes, capacity_);
  // overtake: may succeed ahead of queued reservations when enough bytes are free.
  if (queue_->try_take(WaitQueue::Want::shared, bytes, true)) return Reservation(queue_, bytes);
  return std::nullopt;
}

std::size_t AsyncByteBudget::available() const { return queue_->permits(); }

AsyncNotice::AsyncNotice() : queue_(std::make_shared<WaitQueue>(WaitQueue::Mode::notice, 0)) {}
AsyncNotice::~AsyncNotice() = default;

void AsyncNotice::set() { queue_->set_notice(); }
bool AsyncNotice::is_set() const { return queue_->notice_set(); }
// After set() this returns without suspending, since a notice take consumes nothing and stays
// true.
asio::awaitable<void> AsyncNotice::wait() { co_await queue_->wait(WaitQueue::Want::shared); }

}  // namespace korvel::support
