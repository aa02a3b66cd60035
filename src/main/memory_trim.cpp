// Every I/O thread and blocking thread allocates from its own malloc arena, so the buffers of a
// thousand closed connections stay spread over many arenas as free memory that glibc keeps.
// Every two seconds, when more than 2 MiB lie free and what is in use has not grown since the
// last look (the burst is over), malloc_trim hands it back. The trim walks every arena under its
// lock, so it runs on the blocking pool and never under steady load.
#include "main/memory_trim.hpp"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "support/blocking.hpp"
#include "support/log.hpp"

namespace korvel::main {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kFreeWorthTrimming = 2u << 20;

asio::awaitable<void> trim_loop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::size_t last_in_use = 0;
  for (;;) {
    timer.expires_after(std::chrono::seconds(2));
    co_await timer.async_wait(asio::use_awaitable);
    const struct mallinfo2 info = mallinfo2();
    const bool quiet = info.uordblks <= last_in_use;
    last_in_use = info.uordblks;
    if (quiet && info.fordblks > kFreeWorthTrimming) {
      asio::post(support::blocking_pool(), [] { malloc_trim(0); });
    }
  }
}

}  // namespace

void start_memory_trim(const asio::any_io_executor& ex) {
  // Transfer buffers (a stored bundle's text, a request body) are megabytes each. Left to glibc's
  // defaults, each one is mapped, or its heap top trimmed, and unmapped again per transfer: page
  // faults on first touch and TLB shootdowns across every thread held 1 MiB downloads to a fifth
  // of their speed. Freed memory is kept in the arenas instead, and the loop below hands it back
  // once the load is over. Bundles past the mapping threshold are still mapped on their own.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  asio::co_spawn(ex, trim_loop(), [](std::exception_ptr error) {
    if (!error) return;
    const std::string text = support::exception_text(error);
    support::log_error(support::log_target::program, "memory trim loop ended", {{"error", text}});
  });
}

}  // namespace korvel::main
