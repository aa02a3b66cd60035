#include "backup/backup_command.hpp"

#include "support/failure.hpp"

namespace korvel::backup {

boost::asio::awaitable<void> backup_command(std::filesystem::path) {
  throw support::Failure("this build does not have the backup command yet");
  co_return;
}

}  // namespace korvel::backup
