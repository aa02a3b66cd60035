// Every I/O thread and blocking thread allocates from its own malloc arena, so the buffers of a
// thousand closed connections stay spread over many arenas as free memory that glibc keeps.
// Every two seconds, when more than 2 MiB lie free and what is in use has not grown since the
// last look (the burst is over), malloc_trim hands it back. The trim walks every arena under its
// lock, so it runs on the blocking pool and never under steady load.
//
// A page goes back only when no live chunk is on it, and the chunks each thread keeps in its
// cache of freed ones (a few per size) count as live: after a burst they are the last
// connections' objects, spread over the whole arena, and kept most of its pages. glibc empties
// that cache only when the thread ends, so the I/O threads are first renewed (each context moves
// to a new thread) and the trim follows once the old ones have ended.
#include "main/memory_trim.hpp"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>

#include "support/blocking.hpp"
#include "support/log.hpp"

namespace korvel::main {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kFreeWorthTrimming = 2u << 20;
// Less change than this since the last trim leaves nothing worth another one.
constexpr std::size_t kChangeWorthTrimming = 256u << 10;

std::size_t distance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

// Blocks from this size on are mapped on their own and unmapped when freed (see
// start_memory_trim). Fixed, so that glibc does not raise it after the first such free.
constexpr int kMappedFrom = 4 << 20;
// Only while the idle trim cuts back the heaps' tops: the block below must come from a heap.
constexpr int kMappedFromAtTrim = 32 << 20;
// Kept while load lasts, so that the top of a thread's heap is not handed back and faulted in
// again per transfer (see start_memory_trim).
constexpr int kBusyTrimThreshold = 256 << 20;
// Only at the idle trim: what lies free at the top of a heap beyond this goes back, all of it
// (no pad kept for the heap's next growth, glibc's default being 128 KiB per arena).
constexpr int kIdleTrimThreshold = 128 << 10;
constexpr int kBusyTopPad = 128 << 10;

// malloc_trim gives back the free pages inside each arena but, for the arenas of threads other
// than the first, never the free top of its heap, where most of a burst's memory ends up once
// it has all been freed. A heap's top is cut back when a free merges into it while the trim
// threshold is low: this allocation and free on a thread does that for the arena it uses. It is
// larger than any free chunk an arena is likely to hold, so it is carved from the top (growing
// the heap's address range if need be, which touches no page) and merges back into it; the
// mapping threshold is raised for the trim so that it is not mapped on its own.
void trim_own_heap_top() {
  constexpr std::size_t kFromTheTop = 16u << 20;
  std::free(std::malloc(kFromTheTop));
}

void trim_all() {
  asio::post(support::blocking_pool(), [] {
    malloc_trim(0);
    mallopt(M_MMAP_THRESHOLD, kMappedFrom);
    mallopt(M_TRIM_THRESHOLD, kBusyTrimThreshold);
    mallopt(M_TOP_PAD, kBusyTopPad);
  });
}

asio::awaitable<void> trim_loop(RenewThreads renew) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::size_t last_in_use = 0;
  // What was in use and free at the last trim: while it stays about so, there is nothing new to
  // give back (free memory that was handed back still counts as free).
  std::size_t trimmed_in_use = 0;
  std::size_t trimmed_free = 0;
  for (;;) {
    timer.expires_after(std::chrono::seconds(2));
    co_await timer.async_wait(asio::use_awaitable);
    const struct mallinfo2 info = mallinfo2();
    const bool quiet = info.uordblks <= last_in_use;
    last_in_use = info.uordblks;
    const bool changed =
        distance(info.uordblks, trimmed_in_use) + distance(info.fordblks, trimmed_free) > kChangeWorthTrimming;
    if (quiet && changed && info.fordblks > kFreeWorthTrimming) {
      trimmed_in_use = info.uordblks;
      trimmed_free = info.fordblks;
      mallopt(M_MMAP_THRESHOLD, kMappedFromAtTrim);
      mallopt(M_TRIM_THRESHOLD, kIdleTrimThreshold);
      mallopt(M_TOP_PAD, 0);
      if (renew) {
        renew(trim_own_heap_top, trim_all);
      } else {
        trim_own_heap_top();
        trim_all();
      }
    }
  }
}

}  // namespace

void start_memory_trim(const asio::any_io_executor& ex, RenewThreads renew) {
  // Transfer buffers (a stored bundle's text, a request body) are megabytes each. Left to glibc's
  // defaults, each one is mapped, or its heap top trimmed, and unmapped again per transfer: page
  // faults on first touch and TLB shootdowns across every thread held 1 MiB downloads to a fifth
  // of their speed. Freed memory is kept in the arenas instead, and the loop below hands it back
  // once the load is over.
  //
  // Not so from 4 MiB on (large skins and lexicon bundles, up to 70 MB): kept in the arena of the
  // thread that freed it, the engine's copy of such a row, freed once the reply is built, and a
  // reply just written stayed resident beside every reply still held, one of each per thread,
  // until the trim, which waits for the load to end: unread downloads held about twice the reply
  // budget. Mapped on their own, they go back the moment they are freed; each such transfer pays
  // the page faults of its fresh buffers instead (bench/README.md, "Memory under unread
  // downloads"). glibc's own threshold would rise to each such block after its first free and
  // move the next ones into the arenas again, so it is fixed here.
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  mallopt(M_TRIM_THRESHOLD, kBusyTrimThreshold);
  asio::co_spawn(ex, trim_loop(std::move(renew)), [](std::exception_ptr error) {
    if (!error) return;
    const std::string text = support::exception_text(error);
    support::log_error(support::log_target::program, "memory trim loop ended", {{"error", text}});
  });
}

}  // namespace korvel::main
