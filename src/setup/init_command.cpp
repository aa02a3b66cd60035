#include "setup/init_command.hpp"

#include "support/failure.hpp"

namespace korvel::setup {

boost::asio::awaitable<void> init_command(std::filesystem::path, Init) {
  throw support::Failure("this build does not have the init command yet");
  co_return;
}

}  // namespace korvel::setup
