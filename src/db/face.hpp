#pragma once
// One body for a table call on both faces of the database: the coroutine db::Access, whose
// statements are awaited on the caller's executor, and the write job's db::Batch, whose
// statements run at once on the job's thread. The body is a coroutine template over its face,
//
//   template <class Db> Task<Db, User> bump(Db db, std::string_view id) { co_await db.execute(...); ... }
//
// On an Access it is an awaitable like any other; on a Batch it is a Now<T>, which runs the body
// to its end before it returns, each co_await simply handing back the value of a Batch call.
#include <boost/asio/awaitable.hpp>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "db/access.hpp"

namespace korvel::db {

namespace detail {

// The value of a Batch call, handed back by co_await as it is.
template <class T>
struct Ready {
  T value;
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  T await_resume() { return std::move(value); }
};

struct NowPromiseBase {
  std::exception_ptr failure;
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { failure = std::current_exception(); }
  template <class U>
  Ready<std::remove_cvref_t<U>> await_transform(U&& value) {
    // An awaitable here would be handed back unawaited: a body on a Batch never waits.
    static_assert(!IsAwaitable<std::remove_cvref_t<U>>::value, "nothing can be awaited on a Batch");
    return {std::forward<U>(value)};
  }
};

}  // namespace detail

// A coroutine that has run to its end when it returns; get() gives its value or throws what it
// threw.
template <class T>
class [[nodiscard]] Now {
 public:
  struct promise_type : detail::NowPromiseBase {
    std::optional<T> value;
    Now get_return_object() { return Now(std::coroutine_handle<promise_type>::from_promise(*this)); }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
  };

  Now(Now&& o) noexcept : handle_(std::exchange(o.handle_, {})) {}
  Now& operator=(Now&&) = delete;
  ~Now() {
    if (handle_) handle_.destroy();
  }

  T get() && {
    auto& p = handle_.promise();
    if (p.failure) std::rethrow_exception(p.failure);
    return std::move(*p.value);
  }

 private:
  explicit Now(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

template <>
class [[nodiscard]] Now<void> {
 public:
  struct promise_type : detail::NowPromiseBase {
    Now get_return_object() { return Now(std::coroutine_handle<promise_type>::from_promise(*this)); }
    void return_void() noexcept {}
  };

  Now(Now&& o) noexcept : handle_(std::exchange(o.handle_, {})) {}
  Now& operator=(Now&&) = delete;
  ~Now() {
    if (handle_) handle_.destroy();
  }

  void get() && {
    auto& p = handle_.promise();
    if (p.failure) std::rethrow_exception(p.failure);
  }

 private:
  explicit Now(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

// What a body over the face `Db` returns.
template <class Db, class T>
using Task = std::conditional_t<std::is_same_v<Db, Batch>, Now<T>, boost::asio::awaitable<T>>;

}  // namespace korvel::db
