#pragma once
// Waiting primitives for coroutines on a multi-threaded io_context: a mutex that may be held
// across co_await, a counting semaphore, one shared fairly between keys, a budget of bytes, a
// read-write lock and a one-shot notice.
//
// All of them but the fair semaphore hand themselves over in strict first-come first-served order: a release passes
// ownership straight to the oldest waiter, so a burst of newcomers never overtakes it. A waiter
// is resumed on the executor of its own coroutine. A wait can be cancelled through the
// coroutine's cancellation slot (for example by a timeout raced with `||`); a cancelled waiter
// leaves the queue and its co_await throws boost::system::system_error (operation_aborted).
//
// The read-write lock keeps one queue for readers and writers: a writer that waits blocks the
// readers that come after it, and the readers at the head of the queue are admitted together.
// Writers therefore never starve, and readers that arrive behind a writer wait for it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace korvel::support {

namespace async_detail {
class WaitQueue;
class FairQueue;
}  // namespace async_detail

// A move-only claim on something its owner hands out (a permit, say): it gives it back once, on
// release() or destruction, through the owner's private `give_back() noexcept`. Only the owner
// makes one that holds something.
template <class Owner>
class Hold {
 public:
  Hold() = default;
  Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Hold& operator=(Hold&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { release(); }

  explicit operator bool() const noexcept { return owner_ != nullptr; }
  // Gives it back early; a second call does nothing.
  void release() noexcept {
    if (Owner* owner = std::exchange(owner_, nullptr)) owner->give_back();
  }

 private:
  friend Owner;
  explicit Hold(Owner* owner) : owner_(owner) {}
  Owner* owner_ = nullptr;
};

// A counting semaphore whose permits return on destruction of their `Permit`.
class AsyncSemaphore {
 public:
  // release() gives the permit back early; a second call does nothing.
  using Permit = Hold<AsyncSemaphore>;

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit, behind every earlier waiter.
  boost::asio::awaitable<Permit> acquire();
  // The same, giving up after `timeout`: an empty optional then.
  boost::asio::awaitable<std::optional<Permit>> acquire_for(std::chrono::steady_clock::duration timeout);
  // A permit only if one is free and nobody is waiting for it; never waits.
  std::optional<Permit> try_acquire();

  std::size_t available() const;

 private:
  friend Permit;
  void give_back() noexcept;

  std::shared_ptr<async_detail::WaitQueue> queue_;
};

// A counting semaphore whose waiters queue in one line per key (an account, say), the lines
// served in turn: a released permit goes to the oldest waiter of the line whose turn it is, and
// that line, if it still has waiters, goes to the back. A key that starts waiting joins at the
// back, so it waits for at most one grant to each key that waits before it, however many each
// has queued. Nobody overtakes a waiter: a permit is taken at once only when nobody waits. A
// line is dropped as soon as it is empty, by a grant or by its last waiter's cancellation.
class AsyncFairSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : queue_(std::move(other.queue_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    explicit operator bool() const noexcept { return queue_ != nullptr; }
    // Gives the permit back early; a second call does nothing.
    void release() noexcept;

   private:
    friend class AsyncFairSemaphore;
    explicit Permit(std::shared_ptr<async_detail::FairQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<async_detail::FairQueue> queue_;
  };

  explicit AsyncFairSemaphore(std::size_t permits);
  ~AsyncFairSemaphore();
  AsyncFairSemaphore(const AsyncFairSemaphore&) = delete;
  AsyncFairSemaphore& operator=(const AsyncFairSemaphore&) = delete;

  // Waits for a permit in the line of `key`.
  boost::asio::awaitable<Permit> acquire(std::string_view key);
  // A permit only if one is free and nobody is waiting for it; never waits.
  std::optional<Permit> try_acquire();

  std::size_t available() const;
  // The keys that have waiters.
  std::size_t waiting_keys() const;

 private:
  std::shared_ptr<async_detail::FairQueue> queue_;
};

// Bytes of memory that callers reserve before they hold that much, so that all of them together
// stay within the capacity. Waiters are served in turn: one that asks for much holds back those
// behind it until that much is free.
class AsyncByteBudget {
 public:
  // Gives its bytes back on destruction. It holds the budget's state alive, so it may outlive
  // the budget itself (a reply still being written when the service goes away).
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept
        : queue_(std::move(other.queue_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { release(); }

    std::size_t bytes() const noexcept { return bytes_; }
    // Gives the bytes back early; a second call does nothing.
    void release() noexcept;
    // Gives back all but `bytes` of them; nothing when it holds no more than that.
    void keep(std::size_t bytes) noexcept;

   private:
    friend class AsyncByteBudget;
    Reservation(std::shared_ptr<async_detail::WaitQueue> queue, std::size_t bytes)
        : queue_(std::move(queue)), bytes_(bytes) {}
    std::shared_ptr<async_detail::WaitQueue> queue_;
    std::size_t bytes_ = 0;
  };

  explicit AsyncByteBudget(std::size_t capacity);
  ~AsyncByteBudget();
  AsyncByteBudget(const AsyncByteBudget&) = delete;
  AsyncByteBudget& operator=(const AsyncByteBudget&) = delete;

  // Waits, behind every earlier waiter, until `bytes` are free. More than the capacity counts as
  // the whole capacity, so that no request waits for ever.
  boost::asio::awaitable<Reservation> reserve(std::size_t bytes);
  // `bytes` (capped as above) at once when they are free, even ahead of waiters; never waits.
  std::optional<Reservation> try_reserve(std::size_t bytes);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t available() const;

 private:
  std::size_t capacity_;
  std::shared_ptr<async_detail::WaitQueue> queue_;
};

// A mutual-exclusion lock for code that awaits while holding it.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit operator bool() const noexcept { return static_cast<bool>(permit_); }
    void unlock() noexcept { permit_.release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncSemaphore::Permit p) : permit_(std::move(p)) {}
    AsyncSemaphore::Permit permit_;
  };

  AsyncMutex() : sem_(1) {}

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  AsyncSemaphore sem_;
};

// Shared (read) and exclusive (write) access; see the header comment for the order.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    explicit operator bool() const noexcept { return owner_ != nullptr; }
    void unlock() noexcept;

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    explicit operator bool() const noexcept { return owner_ != nullptr; }
    void unlock() noexcept;

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_ = nullptr;
  };

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();

 private:
  std::shared_ptr<async_detail::WaitQueue> queue_;
};

// Set once; every waiter, earlier or later, goes on after that.
class AsyncNotice {
 public:
  AsyncNotice();
  ~AsyncNotice();
  AsyncNotice(const AsyncNotice&) = delete;
  AsyncNotice& operator=(const AsyncNotice&) = delete;

  // Later calls do nothing.
  void set();
  bool is_set() const;
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<async_detail::WaitQueue> queue_;
};

// A value reachable only through the guards of its read-write lock.
template <class T>
class RwProtected {
 public:
  class Reader {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwProtected;
    Reader(AsyncRwLock::ReadGuard g, const T* v) : guard_(std::move(g)), value_(v) {}
    AsyncRwLock::ReadGuard guard_;
    const T* value_;
  };
  class Writer {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwProtected;
    Writer(AsyncRwLock::WriteGuard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncRwLock::WriteGuard guard_;
    T* value_;
  };

  explicit RwProtected(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<Reader> read() { co_return Reader(co_await lock_.read(), &value_); }
  boost::asio::awaitable<Writer> write() { co_return Writer(co_await lock_.write(), &value_); }
  // A copy taken under the read lock.
  boost::asio::awaitable<T> copy() {
    auto guard = co_await lock_.read();
    co_return value_;
  }

 private:
  AsyncRwLock lock_;
  T value_;
};

// A value reachable only while its mutex is held.
template <class T>
class MutexProtected {
 public:
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class MutexProtected;
    Locked(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  explicit MutexProtected(T value = T()) : value_(std::move(value)) {}

  boost::asio::awaitable<Locked> lock() { co_return Locked(co_await mutex_.lock(), &value_); }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace korvel::support
