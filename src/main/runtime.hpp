#pragma once
// The threads of the program: one io_context per processor that serves connections, each run by
// one thread, and before them one more for the command and the listeners, which hand the
// connections out in turn (so that the threads do not contend on one scheduler). The listener's
// thread serves no connection itself: accepting registers each socket with its worker, and the
// registrations, which the workers keep for reuse, then lie packed in that thread's heap instead
// of between the objects of connections that have gone.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

namespace korvel::main {

class Runtime {
 public:
  // `workers` I/O threads for connections (0: one per processor) besides the main one.
  explicit Runtime(unsigned workers = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops every thread, then drops the tasks still pending.
  ~Runtime();

  // The main context's: the command, the listeners and the program's own loops run there.
  boost::asio::any_io_executor executor();

  // Runs the command's top-level coroutine to completion; its exception comes back here.
  void block_on(boost::asio::awaitable<void> command);

  // Moves every context to a new thread and ends the one that ran it: what a context has queued
  // waits and runs on the new thread. Each new thread calls `on_new_thread` once the old one has
  // ended, before it serves; `done` is called after the last of them. glibc hands a thread's
  // cache of freed chunks back to the arenas only when the thread ends.
  void renew_threads(std::function<void()> on_new_thread, std::function<void()> done);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvel::main
