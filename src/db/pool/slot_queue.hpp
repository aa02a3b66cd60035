#pragma once
// The connection slots of a pool, handed out first come first served: a count of free ones and
// one FIFO of waiting acquisitions. A released slot goes straight to the oldest waiter. One
// timer, armed for the oldest deadline, expires waiters, rather than a timer raced against every
// wait: it fires at most once per acquire time-out while the queue is busy.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "db/pool/opened_connection.hpp"

namespace korvel::db::detail {

class SlotQueue : public std::enable_shared_from_this<SlotQueue> {
  struct Waiter;

 public:
  using error_code = boost::system::error_code;

  explicit SlotQueue(std::size_t slots) : free_(slots) {}

  bool try_take();

  // True once a slot is ours, false at the deadline; a cancelled wait throws operation_aborted.
  boost::asio::awaitable<bool> take(Clock::time_point deadline);

  // The same wait for a plain completion handler, which is invoked on its associated executor
  // with (error_code, granted). `batch`, when set, marks a waiter that the holder of a slot may
  // take along (take_batch).
  template <class Handler>
  void wait(Handler handler, Clock::time_point deadline, void* batch = nullptr) {
    enqueue(std::move(handler), deadline, batch);
  }

  // A waiter taken along by the holder of a slot: it holds no slot of its own, and its handler
  // runs (granted) once the holder calls complete().
  class Taken {
   public:
    void* batch() const;
    void complete();

   private:
    friend class SlotQueue;
    std::shared_ptr<Waiter> waiter_;
  };

  // Takes up to `limit` waiters from the head of the line as long as each is marked `batch`:
  // they were next in line anyway, so nobody else's turn comes later for it. None when fewer
  // than `at_least` stand there.
  std::vector<Taken> take_batch(std::size_t limit, std::size_t at_least);

  // `here`: the executor of the releasing call, where a queued statement may run at once.
  void give(const boost::asio::any_io_executor* here = nullptr);

  // A waiter whose grant runs `run` on the executor where the slot came free (when the releaser
  // says where that is), so that a busy connection goes straight on to its next statement on
  // the thread that watches it, without waking another thread first. Expiry and cancellation
  // reach `run` on `executor`.
  template <class Run>
  void take_then(Run run, boost::asio::any_io_executor executor, boost::asio::cancellation_slot cancel,
                 Clock::time_point deadline) {
    add(std::make_unique<ResumerFor<Run>>(std::move(run)), std::move(executor), cancel, deadline, true);
  }

  // The timer goes with the pool's close, so a closed pool holds nothing of the blocking pool's
  // timer service, whenever its last owner lets it go.
  void stop_timer();

 private:
  struct Resumer {
    virtual ~Resumer() = default;
    virtual void resume(error_code ec, bool granted, const boost::asio::any_io_executor& on) = 0;
  };
  template <class Handler>
  struct ResumerFor final : Resumer {
    explicit ResumerFor(Handler h) : handler(std::move(h)) {}
    void resume(error_code ec, bool granted, const boost::asio::any_io_executor& on) override {
      if constexpr (std::is_invocable_v<Handler&&, error_code, bool, const boost::asio::any_io_executor&>) {
        std::move(handler)(ec, granted, on);
      } else {
        (void)on;
        std::move(handler)(ec, granted);
      }
    }
    Handler handler;
  };
  struct Waiter {
    std::unique_ptr<Resumer> handler;
    boost::asio::any_io_executor executor;
    Clock::time_point deadline;
    error_code result;
    bool granted = false;
    bool queued = false;
    bool run_where_released = false;
    void* batch = nullptr;
    std::list<std::shared_ptr<Waiter>>::iterator position;
  };
  using Ready = std::vector<std::shared_ptr<Waiter>>;

  template <class Handler>
  void enqueue(Handler handler, Clock::time_point deadline, void* batch = nullptr) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    add(std::make_unique<ResumerFor<Handler>>(std::move(handler)), std::move(executor), slot, deadline, false, batch);
  }

  void add(std::unique_ptr<Resumer> handler, boost::asio::any_io_executor executor, boost::asio::cancellation_slot slot,
           Clock::time_point deadline, bool run_where_released, void* batch = nullptr);
  void cancel(const std::shared_ptr<Waiter>& waiter);
  void arm_locked();
  void expire(std::uint64_t generation);
  static void resume(Waiter& w, const boost::asio::any_io_executor* here = nullptr);

  std::mutex mutex_;
  std::size_t free_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::optional<boost::asio::steady_timer> timer_;  // made when first needed, on the blocking pool
  bool armed_ = false;
  Clock::time_point armed_for_;
  std::uint64_t generation_ = 0;
};

// One slot, given back on destruction.
class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<SlotQueue> q) : queue_(std::move(q)) {}
  Slot(Slot&& o) noexcept : queue_(std::move(o.queue_)) {}
  Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      release();
      queue_ = std::move(o.queue_);
    }
    return *this;
  }
  ~Slot() { release(); }
  void release(const boost::asio::any_io_executor* here = nullptr) noexcept {
    if (auto q = std::move(queue_)) q->give(here);
  }

 private:
  std::shared_ptr<SlotQueue> queue_;
};

}  // namespace korvel::db::detail
