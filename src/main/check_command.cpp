#include "main/check_command.hpp"

#include "support/failure.hpp"

namespace korvel::main {

boost::asio::awaitable<void> check_command(std::filesystem::path) {
  throw support::Failure("this build does not have the check command yet");
  co_return;
}

}  // namespace korvel::main
