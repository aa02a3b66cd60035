/*
 * Parses the command line and runs one command. If parsing yields an int status, that status is
 * returned. Otherwise the data directory is made absolute and, for the service only, locked. A
 * Runtime then runs the selected command to completion through block_on. Any exception escaping
 * that is written to stderr and yields exit status 1; success returns 0 after stdout is flushed.
 */
#include "main/program.hpp"

#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>

#include "backup/backup_command.hpp"
#include "backup/restore_command.hpp"
#include "main/check_command.hpp"
#include "main/cli.hpp"
#include "main/data_dir.hpp"
#include "main/log_writer.hpp"
#include "main/memory_trim.hpp"
#include "main/run_command.hpp"
#include "main/runtime.hpp"
#include "setup/init_command.hpp"
#include "support/data_dir_lock.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"

namespace korvel::main {
namespace {

using support::Failure;

// An empty command also counts: a command line naming no command runs the service, the same as
// run.
bool runs_service(const std::optional<Command>& command) {
  return !command || std::holds_alternative<RunCommand>(*command);
}

void run_selected(Runtime& runtime, const std::filesystem::path& data_dir, const std::optional<Command>& command) {
  if (runs_service(command)) {
    auto guard = init_logging(data_dir);
    // Before each trim, the runtime's I/O threads are renewed through this runtime, which the
    // callback captures by reference.
    start_memory_trim(runtime.executor(), [&runtime](std::function<void()> on_new_thread, std::function<void()> done) {
      runtime.renew_threads(std::move(on_new_thread), std::move(done));
    });
    runtime.block_on(run_command(data_dir));
    return;  // the guard goes first, writing out what the log queue holds
  }
  // Here command holds a value, because runs_service is true for an empty one; a variant that none
  // of these branches names runs nothing.
  if (const auto* init = std::get_if<setup::Init>(&*command)) {
    runtime.block_on(setup::init_command(data_dir, *init));
  } else if (std::holds_alternative<CheckCommand>(*command)) {
    runtime.block_on(check_command(data_dir));
  } else if (std::holds_alternative<BackupCommand>(*command)) {
    runtime.block_on(backup::backup_command(data_dir));
  } else if (const auto* restore = std::get_if<backup::Restore>(&*command)) {
    runtime.block_on(backup::restore_command(data_dir, *restore));
  }
}

// Writes the report text unchanged and flushes it, so it appears even if the process ends right
// after.
int report(const Failure& failure) {
  const std::string text = failure.report();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int program_main(int argc, char** argv) {
  auto parsed = parse_cli(argc, argv, std::cout, std::cerr);
  // An int result means parsing alone ended the run, having written to the streams it was given;
  // stdout is flushed before that status is returned.
  if (const int* status = std::get_if<int>(&parsed)) {
    std::cout.flush();
    return *status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  try {
    const auto data_dir = absolute_data_dir(cli.data_dir);
    // Before the first file or log line, so that a second start on a directory in use changes
    // nothing; let go only once the runtime's last work has ended.
    std::optional<support::DataDirLock> held;
    if (runs_service(cli.command)) held.emplace(support::DataDirLock::acquire(data_dir));
    Runtime runtime;
    run_selected(runtime, data_dir, cli.command);
  } catch (const Failure& failure) {
    return report(failure);
  } catch (const std::exception& error) {
    // Other exceptions are wrapped in a Failure built from their message, so every error leaves
    // through report with status 1.
    return report(Failure(error.what()));
  } catch (...) {
    return report(Failure("unknown failure"));
  }
  std::cout.flush();
  return 0;
}

}  // namespace korvel::main
