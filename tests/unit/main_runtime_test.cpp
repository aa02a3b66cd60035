/*
 * Checks how Runtime(2) spreads work over its threads and how renew_threads moves them. Connection
 * executors never use the main thread and alternate between the two workers. A renewal gives the
 * main context and both workers new threads, and work queued during the move still runs.
 * Overlapping renewals each finish, and destroying the runtime mid-renewal does not hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <vector>

#include "main/runtime.hpp"
#include "net/connection_workers.hpp"

namespace korvel::main {
namespace {

namespace asio = boost::asio;

// Blocks until the posted handler runs, so it hangs if nothing runs the executor.
std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> id;
  asio::post(ex, [&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

// Index 0 is the main context. With two workers handed out in turn, successive connection_executor
// calls give each worker once.
std::vector<asio::any_io_executor> all_contexts(Runtime& runtime, int workers) {
  std::vector<asio::any_io_executor> out{runtime.executor()};
  for (int i = 0; i < workers; ++i) out.push_back(net::connection_executor(runtime.executor()));
  return out;
}

TEST(RuntimeTest, ConnectionsGoToWorkersNeverToTheMainThread) {
  Runtime runtime(2);
  const auto main_thread = thread_of(runtime.executor());
  std::vector<std::thread::id> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(thread_of(net::connection_executor(runtime.executor())));
  for (const auto& id : seen) EXPECT_NE(id, main_thread);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);  // in turn
}

TEST(RuntimeTest, RenewedContextsRunWhatWasQueuedOnNewThreads) {
  Runtime runtime(2);
  auto contexts = all_contexts(runtime, 2);
  std::vector<std::thread::id> before;
  for (const auto& ex : contexts) before.push_back(thread_of(ex));

  std::atomic<int> new_threads{0};
  std::promise<void> renewed;
  runtime.renew_threads([&new_threads] { ++new_threads; }, [&renewed] { renewed.set_value(); });
  // Queued behind the move: each runs once its context has its new thread.
  std::vector<std::promise<std::thread::id>> queued(contexts.size());
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    asio::post(contexts[i], [&queued, i] { queued[i].set_value(std::this_thread::get_id()); });
  }
  renewed.get_future().get();
  // Three is the main context plus two workers, each moved to one new thread.
  EXPECT_EQ(new_threads.load(), 3);
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const auto ran_on = queued[i].get_future().get();
    EXPECT_NE(ran_on, before[i]) << "context " << i;
    // The new thread stays the context's thread after the renewal.
    EXPECT_EQ(thread_of(contexts[i]), ran_on) << "context " << i;
  }
}

TEST(RuntimeTest, RenewalsThatOverlapEachFinish) {
  Runtime runtime(2);
  std::promise<void> first, second;
  runtime.renew_threads([] {}, [&first] { first.set_value(); });
  // Started before the first renewal has finished; a third after both shows no state is left
  // stuck.
  runtime.renew_threads([] {}, [&second] { second.set_value(); });
  first.get_future().get();
  second.get_future().get();
  std::promise<void> third;
  runtime.renew_threads([] {}, [&third] { third.set_value(); });
  third.get_future().get();
}

TEST(RuntimeTest, StoppingWhileThreadsAreRenewedEndsCleanly) {
  // The stop may come before, during or after any thread's move; none may hang or be left running.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> calls{0};
    {
      Runtime runtime(2);
      runtime.renew_threads([&calls] { ++calls; }, [] {});
      // Odd rounds yield so the destructor lands at varying points of the renewal.
      if (round % 2) std::this_thread::yield();
    }
    // At most one call per context (three), fewer when the stop comes first.
    EXPECT_LE(calls.load(), 3);
  }
}

}  // namespace
}  // namespace korvel::main
