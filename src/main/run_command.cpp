#include "main/run_command.hpp"

#include "support/failure.hpp"

namespace korvel::main {

boost::asio::awaitable<void> run_command(std::filesystem::path) {
  throw support::Failure("this build does not have the run command yet");
  co_return;
}

}  // namespace korvel::main
