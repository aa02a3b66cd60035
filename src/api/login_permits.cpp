#include "api/login_permits.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"

namespace asio = boost::asio;

namespace korvel::api {

struct LoginPermits::Ticket {
  support::AsyncNotice handed;  // set once the permit is this ticket's
  bool queued = false;
  bool granted = false;
  bool first = false;
  Turns::iterator turn;  // the first line: its account's turn
  Tickets::iterator place;
};

// Takes the ticket out of its line when the wait ends in any way: a permit handed over after
// the wait gave up, or to a request cancelled meanwhile, goes on to the next waiter.
class LoginPermits::Withdrawal {
 public:
  Withdrawal(LoginPermits& owner, std::shared_ptr<Ticket> ticket) : owner_(owner), ticket_(std::move(ticket)) {}
  Withdrawal(const Withdrawal&) = delete;
  Withdrawal& operator=(const Withdrawal&) = delete;
  ~Withdrawal() {
    if (claimed_) return;
    bool handed = false;
    {
      std::lock_guard lock(owner_.mutex_);
      if (ticket_->queued) owner_.remove_locked(*ticket_);
      handed = std::exchange(ticket_->granted, false);
    }
    if (handed) owner_.give_back();
  }

  // Whether the permit is the ticket's; if not, the ticket leaves its line.
  bool claim() {
    std::lock_guard lock(owner_.mutex_);
    if (ticket_->queued) owner_.remove_locked(*ticket_);
    claimed_ = ticket_->granted;
    return claimed_;
  }

 private:
  LoginPermits& owner_;
  std::shared_ptr<Ticket> ticket_;
  bool claimed_ = false;
};

LoginPermits::LoginPermits(std::size_t permits, std::size_t waiting) : room_(waiting), free_(permits) {}
LoginPermits::~LoginPermits() = default;

std::optional<LoginPermits::Permit> LoginPermits::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return Permit(this);
}

std::shared_ptr<LoginPermits::Ticket> LoginPermits::enqueue(const std::string& account, bool& taken) {
  std::lock_guard lock(mutex_);
  taken = free_ > 0;
  if (taken) {
    --free_;
    return nullptr;
  }
  const bool first = !account.empty();
  auto found = first ? turn_of_.find(account) : turn_of_.end();
  const std::size_t ahead = !first ? others_.size() : found == turn_of_.end() ? 0 : found->second->tickets.size();
  if (ahead >= room_) return nullptr;
  auto ticket = std::make_shared<Ticket>();
  ticket->queued = true;
  ticket->first = first;
  if (!first) {
    ticket->place = others_.insert(others_.end(), ticket);
    return ticket;
  }
  if (found == turn_of_.end()) {
    // An account that starts waiting takes its turn after every account already waiting.
    const Turns::iterator turn = turns_.insert(turns_.end(), Turn{.account = account, .tickets = {}});
    found = turn_of_.emplace(turn->account, turn).first;
  }
  ticket->turn = found->second;
  ticket->place = ticket->turn->tickets.insert(ticket->turn->tickets.end(), ticket);
  ++first_waiting_;
  return ticket;
}

asio::awaitable<std::optional<LoginPermits::Permit>> LoginPermits::acquire(std::string account,
                                                                           std::chrono::steady_clock::duration wait) {
  bool taken = false;
  std::shared_ptr<Ticket> ticket = enqueue(account, taken);
  if (taken) co_return Permit(this);
  if (!ticket) co_return std::nullopt;
  Withdrawal withdrawal(*this, ticket);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Named first (the co_await rule in docs/ARCHITECTURE.md).
  auto race = ticket->handed.wait() || timer.async_wait(asio::use_awaitable);
  co_await std::move(race);
  // A permit handed over just as the wait ran out is still this request's.
  if (withdrawal.claim()) co_return Permit(this);
  co_return std::nullopt;
}

void LoginPermits::give_back() noexcept {
  std::shared_ptr<Ticket> next;
  {
    std::lock_guard lock(mutex_);
    next = next_locked();
    if (!next) ++free_;
  }
  // Outside the lock: the waiter may run at once on another thread.
  if (next) next->handed.set();
}

std::shared_ptr<LoginPermits::Ticket> LoginPermits::next_locked() {
  std::shared_ptr<Ticket> next;
  if (!turns_.empty()) {
    const Turns::iterator turn = turns_.begin();
    next = turn->tickets.front();
    // The account, if it still waits, goes to the back of the first line.
    if (turn->tickets.size() > 1) turns_.splice(turns_.end(), turns_, turn);
    remove_locked(*next);
  } else if (!others_.empty()) {
    next = others_.front();
    remove_locked(*next);
  }
  if (next) next->granted = true;
  return next;
}

void LoginPermits::remove_locked(Ticket& ticket) {
  ticket.queued = false;
  if (!ticket.first) {
    others_.erase(ticket.place);
    return;
  }
  --first_waiting_;
  const Turns::iterator turn = ticket.turn;
  turn->tickets.erase(ticket.place);
  if (turn->tickets.empty()) drop_turn_locked(turn);
}

void LoginPermits::drop_turn_locked(Turns::iterator turn) {
  turn_of_.erase(turn->account);
  turns_.erase(turn);
}

std::size_t LoginPermits::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::pair<std::size_t, std::size_t> LoginPermits::waiting() const {
  std::lock_guard lock(mutex_);
  return {first_waiting_, others_.size()};
}

}  // namespace korvel::api
