#pragma once
// The stop request of a running service: the first SIGINT or SIGTERM after someone started
// waiting. Once any wait has subscribed, the two signals never end the process by themselves
// again (a second Ctrl-C during the drain must not kill it), for the rest of the process.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace korvel::net {

// A copyable handle to one wait; copies share it. Nothing is subscribed until `subscribe` or
// the first `wait()` runs; from then on a signal is remembered until the wait completes, even while no
// one is awaiting it (for example between two races). Once completed it stays completed.
class StopWait {
 public:
  StopWait();

  // Completes when a SIGINT or SIGTERM has arrived since the first call. Cancelling the
  // awaiting coroutine leaves the subscription in place. Throws Failure "install SIGTERM
  // handler" (cause: the system error) when SIGTERM cannot be subscribed.
  boost::asio::awaitable<void> wait();

  // Subscribes now, on `ex`, when no wait has yet: a service subscribes before it listens, so
  // that a stop sent as soon as its port answers is a graceful one. Throws as `wait` does.
  void subscribe(const boost::asio::any_io_executor& ex);

  bool completed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvel::net
