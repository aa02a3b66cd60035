#include "main/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net/connection_workers.hpp"
#include "support/blocking.hpp"
#include "support/log.hpp"

namespace korvel::main {

namespace asio = boost::asio;

namespace {

// An io_context whose pending work can be dropped before it is destroyed.
class Context : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void drop_pending() { shutdown(); }
};

// An exception thrown inside a completion handler tears down only the task it belonged to
// (its frames unwind with the handler); the thread logs it and goes on serving the others.
void run_context(Context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& error) {
      support::log_error(support::log_target::program, "task failed", {{"error", error.what()}});
    } catch (...) {
      support::log_error(support::log_target::program, "task failed", {{"error", "unknown exception"}});
    }
  }
}

}  // namespace

struct Runtime::State {
  std::vector<std::unique_ptr<Context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex mutex;
  bool stopping = false;                       // under mutex
  std::vector<std::thread> threads;            // under mutex once started
  std::vector<std::function<void()>> renewed;  // under mutex: a move to a new thread asked for

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work.clear();
    for (auto& context : contexts) context->stop();
    // Once stopping, no thread hands its context over any more, but one that did just before
    // may still be starting its successor: each slot is read under the lock.
    for (std::size_t i = 0; i < threads.size(); ++i) {
      std::thread t;
      {
        std::lock_guard lock(mutex);
        t = std::move(threads[i]);
      }
      if (t.joinable()) t.join();
    }
    threads.clear();
    // Blocking work already queued or running finishes; its completions land in the stopped
    // contexts and are dropped with them.
    support::join_blocking_pool();
  }

  // Runs context i on this thread until the runtime stops or the context moves to a new thread.
  void serve(std::size_t i) {
    for (;;) {
      run_context(*contexts[i]);
      std::function<void()> done;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        done = std::exchange(renewed[i], nullptr);
        if (done && start_successor(i, done)) return;
        contexts[i]->restart();
      }
      // No new thread could be started: this one goes on, and the caller still hears of it.
      if (done) done();
    }
  }

  // Under mutex, on the thread that has just run context i: starts the thread that takes the
  // context over once this one has ended.
  bool start_successor(std::size_t i, const std::function<void()>& done) {
    auto old = std::make_shared<std::thread>(std::move(threads[i]));
    try {
      threads[i] = std::thread([this, i, old, done] {
        old->join();
        done();
        {
          std::lock_guard lock(mutex);
          if (stopping) return;
          contexts[i]->restart();
        }
        serve(i);
      });
      return true;
    } catch (const std::exception& error) {
      support::log_error(support::log_target::program, "thread not renewed", {{"error", error.what()}});
      threads[i] = std::move(*old);
      return false;
    }
  }
};

Runtime::Runtime(unsigned workers) : state_(std::make_unique<State>()) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  const unsigned count = 1 + workers;
  auto& s = *state_;
  std::vector<asio::any_io_executor> connection_workers;
  for (unsigned i = 0; i < count; ++i) {
    s.contexts.push_back(std::make_unique<Context>(1));
    s.work.push_back(asio::make_work_guard(*s.contexts.back()));
    if (i > 0) connection_workers.push_back(s.contexts.back()->get_executor());
  }
  asio::make_service<net::ConnectionWorkers>(*s.contexts.front(), std::move(connection_workers));
  s.threads.resize(count);
  s.renewed.resize(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      std::lock_guard lock(s.mutex);
      s.threads[i] = std::thread([&s, i] { s.serve(i); });
    }
  } catch (...) {
    s.stop();
    throw;
  }
}

Runtime::~Runtime() {
  auto& s = *state_;
  s.stop();
  // Pending work of one context holds objects of another (a listener of the main context
  // accepting onto a worker's socket, a worker's task holding the main context's objects), so
  // every context drops its pending work while all of them still exist. The blocking pool,
  // joined by now, also still exists: what the drops destroy may hold its timers (a database
  // pool's waiter queue) or post to it (closing idle connections).
  for (auto& context : s.contexts) context->drop_pending();
  // What was posted to the joined pool is destroyed unrun, while the contexts it may post to
  // still exist.
  support::shutdown_blocking_pool();
  while (s.contexts.size() > 1) s.contexts.pop_back();
}

asio::any_io_executor Runtime::executor() { return state_->contexts.front()->get_executor(); }

void Runtime::block_on(asio::awaitable<void> command) {
  asio::co_spawn(*state_->contexts.front(), std::move(command), asio::use_future).get();
}

void Runtime::renew_threads(std::function<void()> on_new_thread, std::function<void()> done) {
  auto& s = *state_;
  auto left = std::make_shared<std::atomic<std::size_t>>(s.contexts.size());
  auto one_done = [left, on_new_thread = std::move(on_new_thread), done = std::move(done)] {
    on_new_thread();
    if (left->fetch_sub(1) == 1) done();
  };
  for (std::size_t i = 0; i < s.contexts.size(); ++i) {
    asio::post(*s.contexts[i], [&s, i, one_done] {
      {
        std::lock_guard lock(s.mutex);
        if (auto earlier = std::move(s.renewed[i])) {
          s.renewed[i] = [earlier, one_done] {
            earlier();
            one_done();
          };
        } else {
          s.renewed[i] = one_done;
        }
      }
      // Its thread returns from run() after this handler; what is queued waits for the next.
      s.contexts[i]->stop();
    });
  }
}

}  // namespace korvel::main
