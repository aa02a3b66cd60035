#pragma once
// Gives the allocator's free memory back to the system once a burst of work is over.
#include <boost/asio/any_io_executor.hpp>
#include <functional>

namespace korvel::main {

// Moves the threads that serve connections to new ones (a thread's cache of freed chunks goes
// back to the allocator only when the thread ends). Each new thread calls the first function
// once its old one has ended; the second is called after the last of them.
using RenewThreads = std::function<void(std::function<void()> on_new_thread, std::function<void()> done)>;

// Starts the periodic check on `ex`; it ends when the executor's context stops. Before a trim,
// `renew` (when given) moves the I/O threads to new ones.
void start_memory_trim(const boost::asio::any_io_executor& ex, RenewThreads renew);

}  // namespace korvel::main
