#include "api/budgets.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "api/api_error.hpp"

namespace korvel::api {

namespace asio = boost::asio;
using Reservation = support::AsyncByteBudget::Reservation;

boost::asio::awaitable<Reservation> reserve_bytes(support::AsyncByteBudget& budget, std::size_t bytes) {
  if (bytes <= budget.capacity() / 64) {
    if (auto now = budget.try_reserve(bytes)) co_return std::move(*now);
  }
  co_return co_await budget.reserve(bytes);
}

// The accounts with a download that holds or waits for room; an account leaves once its last
// one is done, so the table follows the accounts downloading, not every account ever seen.
struct ReplyShares::Table {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Account>> accounts;
};

struct ReplyShares::Account {
  Account(std::shared_ptr<Table> t, std::string id, std::size_t share_bytes)
      : table(std::move(t)), user_id(std::move(id)), share(share_bytes) {}
  const std::shared_ptr<Table> table;
  const std::string user_id;
  support::AsyncByteBudget share;
  std::size_t downloads = 0;  // under the table's mutex
};

namespace {

using Taken = std::pair<Reservation, Reservation>;

// The account's share first, then the budget: an account queues behind its own downloads, and
// only its share's worth of them waits in the budget's line, ahead of other accounts.
asio::awaitable<Taken> take_in_turn(support::AsyncByteBudget& share, std::size_t share_bytes,
                                    support::AsyncByteBudget& budget, std::size_t bytes) {
  Reservation own = co_await share.reserve(share_bytes);
  Reservation whole = co_await budget.reserve(bytes);
  co_return Taken(std::move(own), std::move(whole));
}

}  // namespace

ReplyShares::Room& ReplyShares::Room::operator=(Room&& other) noexcept {
  if (this != &other) {
    release();
    account_ = std::move(other.account_);
    share_ = std::move(other.share_);
    budget_ = std::move(other.budget_);
  }
  return *this;
}

void ReplyShares::Room::keep(std::size_t bytes) noexcept {
  budget_.keep(bytes);
  share_.keep(bytes);
}

void ReplyShares::Room::release() noexcept {
  budget_.release();
  share_.release();
  const std::shared_ptr<Account> account = std::move(account_);
  if (!account) return;
  std::lock_guard lock(account->table->mutex);
  if (--account->downloads == 0) account->table->accounts.erase(account->user_id);
}

ReplyShares::ReplyShares(support::AsyncByteBudget& budget, Size size)
    : budget_(budget),
      size_{.share_bytes = std::max<std::size_t>(size.share_bytes, 1),
            .per_account = std::max<std::size_t>(size.per_account, 1),
            .wait = size.wait},
      table_(std::make_shared<Table>()) {}

ReplyShares::~ReplyShares() = default;

std::shared_ptr<ReplyShares::Account> ReplyShares::enter(const std::string& user_id) {
  std::lock_guard lock(table_->mutex);
  auto [at, added] = table_->accounts.try_emplace(user_id);
  if (added) at->second = std::make_shared<Account>(table_, user_id, size_.share_bytes);
  if (at->second->downloads >= size_.per_account) throw too_many_attempts();
  ++at->second->downloads;
  return at->second;
}

asio::awaitable<std::optional<ReplyShares::Room>> ReplyShares::reserve(const std::string& user_id, std::size_t bytes,
                                                                       net::Request& request) {
  Room room;
  // A small reply never queues behind a large one, nor counts against its account.
  if (bytes <= budget_.capacity() / 64) {
    if (auto now = budget_.try_reserve(bytes)) {
      room.budget_ = std::move(*now);
      co_return room;
    }
  }
  room.account_ = enter(user_id);
  const WaitingForRoom mark(request);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, size_.wait);
  // Named before the await (the co_await rule in docs/ARCHITECTURE.md).
  auto race = take_in_turn(room.account_->share, bytes, budget_, bytes) || timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0) co_return std::nullopt;
  Taken& taken = std::get<0>(outcome);
  room.share_ = std::move(taken.first);
  room.budget_ = std::move(taken.second);
  co_return room;
}

asio::awaitable<ReplyShares::Room> ReplyShares::reserve_recorded(std::size_t bytes, net::Request& request) {
  Room room;
  const WaitingForRoom mark(request);
  room.budget_ = co_await reserve_bytes(budget_, bytes);
  co_return room;
}

net::Response ReplyShares::no_room() const {
  net::Response response = api_error_response(ApiError(503, request_timed_out().message));
  const auto seconds = std::max<std::int64_t>(1, (size_.wait.count() + 999) / 1000);
  response.headers.push_back({.name = "retry-after", .value = std::to_string(seconds)});
  return response;
}

std::size_t ReplyShares::accounts() const {
  std::lock_guard lock(table_->mutex);
  return table_->accounts.size();
}

}  // namespace korvel::api
