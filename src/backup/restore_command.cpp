#include "backup/restore_command.hpp"

#include "support/failure.hpp"

namespace korvel::backup {

boost::asio::awaitable<void> restore_command(std::filesystem::path, Restore) {
  throw support::Failure("this build does not have the restore command yet");
  co_return;
}

}  // namespace korvel::backup
