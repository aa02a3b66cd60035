#pragma once
// Gives the allocator's free memory back to the system once a burst of work is over.
#include <boost/asio/any_io_executor.hpp>

namespace korvel::main {

// Starts the periodic check on `ex`; it ends when the executor's context stops.
void start_memory_trim(const boost::asio::any_io_executor& ex);

}  // namespace korvel::main
