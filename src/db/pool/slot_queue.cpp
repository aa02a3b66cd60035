/*
 * A slot is granted at once only when free_ is above zero and nobody waits. Otherwise the
 * acquisition joins the waiters_ FIFO, and give() hands each released slot to the head waiter
 * instead of raising free_. One timer on the blocking pool expires waiters past their deadline.
 * generation_ makes any callback from an earlier arming or a stopped timer return at once. Every
 * completion goes through resume(), which defers the handler to an executor after the lock is
 * released. A waiter is therefore resumed exactly once: by grant, expiry or cancellation,
 * whichever clears it from the line first.
 */
#include "db/pool/slot_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/blocking.hpp"

namespace asio = boost::asio;

namespace korvel::db::detail {

bool SlotQueue::try_take() {
  std::lock_guard lock(mutex_);
  // A free slot is refused while anyone waits, so a newcomer never overtakes the line.
  if (!waiters_.empty() || free_ == 0) return false;
  --free_;
  return true;
}

asio::awaitable<bool> SlotQueue::take(Clock::time_point deadline) {
  if (try_take()) co_return true;
  // Only trivially copyable captures (the co_await rule in docs/ARCHITECTURE.md).
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, bool)>(
      [this, deadline](auto handler) { enqueue(std::move(handler), deadline); }, asio::use_awaitable);
}

void* SlotQueue::Taken::batch() const { return waiter_->batch; }

void SlotQueue::Taken::complete() { resume(*waiter_); }

std::vector<SlotQueue::Taken> SlotQueue::take_batch(std::size_t limit, std::size_t at_least) {
  std::vector<Taken> taken;
  std::lock_guard lock(mutex_);
  std::size_t marked = 0;
  for (const auto& w : waiters_) {
    // Counts the batch-marked waiters standing at the head, stopping at the first unmarked one.
    // Example: with at_least 2, a marked head followed by an unmarked waiter gives marked = 1, so
    // nothing is taken.
    if (marked == at_least || !w->batch) break;
    ++marked;
  }
  if (marked < at_least) return taken;
  while (taken.size() < limit && !waiters_.empty() && waiters_.front()->batch) {
    auto& w = taken.emplace_back().waiter_;
    w = std::move(waiters_.front());
    waiters_.pop_front();
    w->queued = false;
    // Granted without touching free_: they run under the caller's slot.
    w->granted = true;
  }
  // The head changed, so the timer is armed for the new front deadline.
  if (!taken.empty()) arm_locked();
  return taken;
}

void SlotQueue::give(const asio::any_io_executor* here) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      // Nobody waits, so the slot returns to the free count.
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->queued = false;
    next->granted = true;
  }
  // Only take_then waiters run on the releaser's executor; `here` is ignored for the others.
  resume(*next, next->run_where_released ? here : nullptr);
}

void SlotQueue::stop_timer() {
  std::lock_guard lock(mutex_);
  // Bumping the generation makes a callback already pending return without expiring anyone.
  ++generation_;
  armed_ = false;
  timer_.reset();
}

void SlotQueue::add(std::unique_ptr<Resumer> handler, asio::any_io_executor executor, asio::cancellation_slot slot,
                    Clock::time_point deadline, bool run_where_released, void* batch) {
  auto waiter = std::make_shared<Waiter>();
  waiter->deadline = deadline;
  waiter->executor = std::move(executor);
  waiter->handler = std::move(handler);
  waiter->run_where_released = run_where_released;
  waiter->batch = batch;
  std::unique_lock lock(mutex_);
  if (waiters_.empty() && free_ > 0) {
    --free_;
    waiter->granted = true;
    lock.unlock();
    // Resumed after unlocking, as in every other grant.
    resume(*waiter);
    return;
  }
  waiter->queued = true;
  waiter->position = waiters_.insert(waiters_.end(), waiter);
  arm_locked();
  if (slot.is_connected()) {
    // Weak pointers make a cancellation that arrives after the queue or the waiter is gone do
    // nothing.
    slot.assign([weak_queue = weak_from_this(), weak_waiter = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
      auto queue = weak_queue.lock();
      auto w = weak_waiter.lock();
      if (queue && w) queue->cancel(w);
    });
  }
}

void SlotQueue::cancel(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    // A waiter already granted or expired is left alone, so it is never resumed twice.
    if (!waiter->queued) return;
    waiter->queued = false;
    waiters_.erase(waiter->position);
    waiter->result = asio::error::operation_aborted;
  }
  resume(*waiter);
}

void SlotQueue::arm_locked() {
  if (waiters_.empty()) return;
  auto when = waiters_.front()->deadline;
  // A timer already due at or before the new head's deadline is kept; expire() re-arms it for
  // whatever head remains.
  if (armed_ && armed_for_ <= when) return;
  armed_ = true;
  armed_for_ = when;
  if (!timer_) timer_.emplace(support::blocking_pool().get_executor());
  timer_->expires_at(when);
  // Re-setting the expiry aborts the previous wait, and that callback carries an older generation,
  // so expire() ignores it.
  timer_->async_wait([weak = weak_from_this(), generation = ++generation_](error_code) {
    if (auto queue = weak.lock()) queue->expire(generation);
  });
}

void SlotQueue::expire(std::uint64_t generation) {
  Ready ready;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    armed_ = false;
    auto now = Clock::now();
    // The whole list is scanned, not just the head, since deadlines need not follow arrival order.
    // An expired waiter completes with no error and granted false.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->deadline <= now) {
        (*it)->queued = false;
        ready.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    arm_locked();
  }
  for (auto& w : ready) resume(*w);
}

// On the waiter's own executor (or `here`), never inline. Deferred: a waiter on the blocking
// pool that is handed the slot by a job there runs next on that same thread, with no wake-up in
// between, and so does a queued statement granted where its connection came free.
void SlotQueue::resume(Waiter& w, const asio::any_io_executor* here) {
  const asio::any_io_executor& on = here ? *here : w.executor;
  // The handler is moved out and the result and grant are copied in, so the Waiter itself may be
  // gone by the time the handler runs.
  asio::defer(on, [h = std::move(w.handler), ec = w.result, granted = w.granted, on]() { h->resume(ec, granted, on); });
}

}  // namespace korvel::db::detail
