#pragma once
// The login permits: how many password hashes and verifications run at once (each holds 19 MiB
// while it runs). A request that finds none free waits a short while rather than being turned
// away at once, so that a permit given back goes straight to the next request and never idles
// between two of them. The waiting requests stand in two lines. The first holds the clients
// whose password worked lately (or who hold a session), one turn per account, the accounts
// served in turn, so that one account's many requests hold up another's by one each and cannot
// fill the line; the other line is served in order of arrival, and only when nobody waits in the
// first.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "support/async.hpp"

namespace korvel::api {

class LoginPermits {
 public:
  // release() hands the permit to the next waiter, or back; a second call does nothing.
  using Permit = support::Hold<LoginPermits>;

  // `waiting`: requests the other line holds at most, and the first line of one account.
  LoginPermits(std::size_t permits, std::size_t waiting);
  ~LoginPermits();
  LoginPermits(const LoginPermits&) = delete;
  LoginPermits& operator=(const LoginPermits&) = delete;

  // A free permit, or none; never waits. A permit is free only while nobody waits.
  std::optional<Permit> try_acquire();
  // A free permit at once, else one handed over within `wait`: in the first line under
  // `account`, or in the other line when `account` is empty. None when its line is full or the
  // wait ran out. Cancelled with the request, like any wait.
  boost::asio::awaitable<std::optional<Permit>> acquire(std::string account, std::chrono::steady_clock::duration wait);

  std::size_t available() const;
  // Requests waiting in the first line and in the other.
  std::pair<std::size_t, std::size_t> waiting() const;

 private:
  friend Permit;
  struct Ticket;
  using Tickets = std::list<std::shared_ptr<Ticket>>;
  // One account's waiters in the first line; it exists while it has some.
  struct Turn {
    std::string account;
    Tickets tickets;
  };
  using Turns = std::list<Turn>;
  class Withdrawal;

  // A queued ticket, or none when a permit was free (then taken) or the line is full.
  std::shared_ptr<Ticket> enqueue(const std::string& account, bool& taken);
  void give_back() noexcept;
  std::shared_ptr<Ticket> next_locked();
  void remove_locked(Ticket& ticket);
  void drop_turn_locked(Turns::iterator turn);

  const std::size_t room_;
  mutable std::mutex mutex_;
  std::size_t free_;
  Turns turns_;  // the first line: the account whose turn it is first
  // Views of the accounts held in `turns_`, whose nodes never move.
  std::unordered_map<std::string_view, Turns::iterator> turn_of_;
  std::size_t first_waiting_ = 0;
  Tickets others_;
};

}  // namespace korvel::api
