#include "main/first_run.hpp"

#include "support/failure.hpp"

namespace korvel::main {

boost::asio::awaitable<void> recover_pending(std::filesystem::path) { co_return; }

boost::asio::awaitable<std::optional<config::Config>> run_first_run(std::filesystem::path, net::StopWait) {
  throw support::Failure("this build does not have the setup wizard yet; create the instance with `init`");
  co_return std::nullopt;
}

}  // namespace korvel::main
