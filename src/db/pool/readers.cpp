/*
 * Readers are handed out per I/O context. take() first reserves a place in the in_use_ count under
 * limit_, then pops that context's newest fresh idle reader from its shard, or returns an empty
 * Taken for the caller to open. give_back() either shelves the reader in its shard or closes it.
 * close() refuses new takes, waits for in_use_ to reach zero, then closes every idle reader.
 * Closing always happens on the blocking pool. open_ counts readers that are open plus empty
 * places handed out to be opened.
 */
#include "db/pool/readers.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>

#include "support/blocking.hpp"

namespace asio = boost::asio;

namespace korvel::db::detail {
namespace {

// Closing may checkpoint: never on the thread that happened to drop the reader.
void close_later(std::vector<std::unique_ptr<driver::Connection>> conns) {
  if (conns.empty()) return;
  // The connections are destroyed when clear() runs on a blocking-pool thread, not on the caller's
  // thread.
  asio::post(support::blocking_pool(), [c = std::make_shared<decltype(conns)>(std::move(conns))]() { c->clear(); });
}

}  // namespace

// Idle readers still shelved at destruction are closed the same deferred way.
Readers::~Readers() { close_later(take_all_idle()); }

std::optional<Readers::Taken> Readers::take(const void* context, std::chrono::seconds idle_timeout,
                                            std::chrono::seconds lifetime) {
  // A limit of 0 turns readers off, so every caller falls back to the writer.
  if (limit_ == 0 || closed_) return std::nullopt;
  // Counted first, then closed_ read again: close() sets closed_ before it waits for the
  // count to reach zero, so either it waits for this reader or this take sees it closed.
  if (in_use_.fetch_add(1) >= limit_ || closed_) {
    // Undoes this take's own increment.
    --in_use_;
    return std::nullopt;
  }
  Taken t{{}, context};
  std::vector<std::unique_ptr<driver::Connection>> stale;
  {
    Shard& shard = shard_of(context);
    std::lock_guard lock(shard.mutex);
    auto now = Clock::now();
    // Walks backwards so the most recently shelved reader of this context is reused first. Entries
    // of other contexts sharing the shard are skipped. erase() returns the element after the
    // removed one, and the next --it steps back past it.
    for (auto it = shard.idle.end(); it != shard.idle.begin();) {
      --it;
      if (it->context != context) continue;
      if (now - it->since >= idle_timeout || now - it->opened.created >= lifetime) {
        stale.push_back(std::move(it->opened.conn));
        it = shard.idle.erase(it);
        continue;
      }
      t.opened = std::move(it->opened);
      shard.idle.erase(it);
      break;
    }
  }
  // Example: two stale readers closed and none reused changes open_ by -2 and then +1, for the
  // place the caller will open.
  open_ -= stale.size();
  if (!t.opened.conn) ++open_;
  close_later(std::move(stale));
  return t;
}

void Readers::give_back(Taken t, bool keep) {
  std::vector<std::unique_ptr<driver::Connection>> gone;
  // An empty place, left when opening failed, is never shelved; its count in open_ is dropped
  // instead.
  if (keep && !closed_ && t.opened.conn) {
    Shard& shard = shard_of(t.context);
    std::lock_guard lock(shard.mutex);
    shard.idle.push_back(Idle{std::move(t.opened), Clock::now(), t.context});
  } else {
    if (t.opened.conn) gone.push_back(std::move(t.opened.conn));
    --open_;
  }
  // Decremented only after the reader is in its shard, so close() sees zero only once
  // take_all_idle can find it.
  --in_use_;
  close_later(std::move(gone));
}

asio::awaitable<void> Readers::close() {
  closed_ = true;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Polls every millisecond, since give_back sends no signal.
  while (in_use_ > 0) {
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
  auto gone = std::make_shared<std::vector<std::unique_ptr<driver::Connection>>>(take_all_idle());
  open_ -= gone->size();
  auto job = [gone]() { gone->clear(); };
  // Awaited, so close() completes only after the idle readers are closed.
  co_await support::run_blocking(std::move(job));
}

Readers::Shard& Readers::shard_of(const void* context) {
  const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context));
  // Shifting right by 60 keeps the top 4 bits of the 64-bit product, an index from 0 to 15 for the
  // 16 shards.
  return shards_[(key * 0x9E3779B97F4A7C15ull) >> 60];
}

std::vector<std::unique_ptr<driver::Connection>> Readers::take_all_idle() {
  std::vector<std::unique_ptr<driver::Connection>> all;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (auto& idle : shard.idle) all.push_back(std::move(idle.opened.conn));
    shard.idle.clear();
  }
  return all;
}

}  // namespace korvel::db::detail
