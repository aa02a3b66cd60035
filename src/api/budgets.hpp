#pragma once
// How a request takes its bytes from one of the service's byte budgets (the memory of bundle
// bodies being received and of bundle replies being sent; their sizes are in `support::Limits`),
// and how the reply budget is shared between accounts: downloads are to the reply budget what
// the body slots per account are to uploads, so that one account's unread downloads queue
// behind its own and leave room for everyone else's.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "support/async.hpp"

namespace korvel::api {

// `bytes` of `budget`: at once when they are free and few (at most 1/64 of the budget), so that
// a small transfer never queues behind a large one; otherwise in turn. Cancelled with the
// request, like any wait.
boost::asio::awaitable<support::AsyncByteBudget::Reservation> reserve_bytes(support::AsyncByteBudget& budget,
                                                                            std::size_t bytes);

// For as long as it lives, the server learns that `request` only waits for room (memory, a
// slot, a permit) and holds nothing being served (see net::Request::set_waiting).
class WaitingForRoom {
 public:
  explicit WaitingForRoom(net::Request& request) : request_(request) { request_.set_waiting(true); }
  ~WaitingForRoom() { request_.set_waiting(false); }
  WaitingForRoom(const WaitingForRoom&) = delete;
  WaitingForRoom& operator=(const WaitingForRoom&) = delete;

 private:
  net::Request& request_;
};

// The reply budget as the accounts share it. A download that is not small (see reserve_bytes)
// takes its bytes first from its account's share, in line behind the account's other
// downloads, then from the budget, in line behind the other accounts' downloads that got that
// far: each account has at most a share's worth there, so another user's download waits for at
// most one share of each account ahead of it. An account holds at most `per_account` such
// downloads, served or waiting; further ones are refused at once (429), so that what one
// account keeps waiting never fills the server's connections. A wait is bounded: a download
// that finds no room within `wait` is answered 503 with Retry-After.
class ReplyShares {
  struct Account;
  struct Table;

 public:
  struct Size {
    std::size_t share_bytes;  // of one account's downloads at once; a larger one holds the share whole
    std::size_t per_account;  // downloads of one account holding or waiting for room
    std::chrono::milliseconds wait;
  };

  // The room of one download, given back on destruction. It keeps what it counts against
  // alive, so it may outlive the shares (a reply still being written when the service goes).
  class Room {
   public:
    Room() = default;
    Room(Room&&) noexcept = default;
    Room& operator=(Room&& other) noexcept;
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    ~Room() { release(); }

    // The bytes held of the whole budget.
    std::size_t bytes() const noexcept { return budget_.bytes(); }
    // Gives back all but `bytes`, of the budget and of the account's share.
    void keep(std::size_t bytes) noexcept;
    // Gives everything back early; a second call does nothing.
    void release() noexcept;

   private:
    friend class ReplyShares;
    std::shared_ptr<Account> account_;  // null for a small download, which takes no share
    support::AsyncByteBudget::Reservation share_;
    support::AsyncByteBudget::Reservation budget_;
  };

  ReplyShares(support::AsyncByteBudget& budget, Size size);
  ~ReplyShares();
  ReplyShares(const ReplyShares&) = delete;
  ReplyShares& operator=(const ReplyShares&) = delete;

  // Room for `bytes` of a download of `user_id`; none when the wait ran out. Throws the 429 of
  // too_many_attempts() when the account already holds its number of downloads. While it
  // waits, `request` tells the server that it only waits for room. Cancelled with the request.
  boost::asio::awaitable<std::optional<Room>> reserve(const std::string& user_id, std::size_t bytes,
                                                      net::Request& request);

  // Room for a reply found larger than reserved for it once its download has been recorded:
  // from the budget alone, waiting as long as the request may, since a recorded download goes
  // out whole or not at all.
  boost::asio::awaitable<Room> reserve_recorded(std::size_t bytes, net::Request& request);

  // The answer to a download that found no room in time: 503 with Retry-After.
  net::Response no_room() const;

  // Accounts with a download holding or waiting for room.
  std::size_t accounts() const;

 private:
  std::shared_ptr<Account> enter(const std::string& user_id);

  support::AsyncByteBudget& budget_;
  const Size size_;
  std::shared_ptr<Table> table_;
};

}  // namespace korvel::api
