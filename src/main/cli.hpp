#pragma once
// The command line: the definition, its help layout and its conversion into plain records.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <variant>

#include "backup/restore_command.hpp"
#include "setup/init_command.hpp"

namespace korvel::main {

struct RunCommand {};
struct CheckCommand {};
struct BackupCommand {};

using Command = std::variant<RunCommand, setup::Init, CheckCommand, BackupCommand, backup::Restore>;

struct Cli {
  std::filesystem::path data_dir;
  std::optional<Command> command;  // none given: the caller runs `run`
};

const std::filesystem::path& default_data_dir();

// The parsed command line, or the exit status once help, the version or a usage error has been
// printed (help and version on `out`, usage errors on `err`).
std::variant<Cli, int> parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace korvel::main
