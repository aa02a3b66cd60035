#include "main/program.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "backup/backup_command.hpp"
#include "backup/restore_command.hpp"
#include "main/check_command.hpp"
#include "main/cli.hpp"
#include "main/data_dir.hpp"
#include "main/logging.hpp"
#include "main/memory_trim.hpp"
#include "main/run_command.hpp"
#include "net/connection_workers.hpp"
#include "setup/init_command.hpp"
#include "support/blocking.hpp"
#include "support/failure.hpp"
#include "support/log.hpp"

namespace korvel::main {
namespace {

namespace asio = boost::asio;
using support::Failure;

// One io_context per processor, each run by one thread. The first also runs the command and the
// listeners; every context serves connections, which the listeners hand out in turn (so that the
// threads do not contend on one scheduler). Destroying the runtime drops the tasks still pending.
class Runtime {
  // An io_context whose pending work can be dropped before it is destroyed.
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void drop_pending() { shutdown(); }
  };

 public:
  Runtime() {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    std::vector<asio::any_io_executor> workers;
    for (unsigned i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<Context>(1));
      work_.push_back(asio::make_work_guard(*contexts_.back()));
      workers.push_back(contexts_.back()->get_executor());
    }
    asio::make_service<net::ConnectionWorkers>(*contexts_.front(), std::move(workers));
    threads_.reserve(count);
    try {
      for (auto& context : contexts_) threads_.emplace_back([c = context.get()] { run_context(*c); });
    } catch (...) {
      stop();
      throw;
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  ~Runtime() {
    stop();
    // Pending work of one context holds objects of another (a listener of the main context
    // accepting onto a worker's socket, a worker's task holding the main context's objects), so
    // every context drops its pending work while all of them still exist. The blocking pool,
    // joined by now, also still exists: what the drops destroy may hold its timers (a database
    // pool's waiter queue) or post to it (closing idle connections).
    for (auto& context : contexts_) context->drop_pending();
    // What was posted to the joined pool is destroyed unrun, while the contexts it may post to
    // still exist.
    support::shutdown_blocking_pool();
    while (contexts_.size() > 1) contexts_.pop_back();
  }

  asio::any_io_executor executor() { return contexts_.front()->get_executor(); }

  // Runs the command's top-level coroutine to completion; its exception comes back here.
  void block_on(asio::awaitable<void> command) {
    asio::co_spawn(*contexts_.front(), std::move(command), asio::use_future).get();
  }

 private:
  void stop() {
    work_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Blocking work already queued or running finishes; its completions land in the stopped
    // contexts and are dropped with them.
    support::join_blocking_pool();
  }

  // An exception thrown inside a completion handler tears down only the task it belonged to
  // (its frames unwind with the handler); the thread logs it and goes on serving the others.
  static void run_context(Context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& error) {
        support::log_error(support::log_target::program, "task failed", {{"error", error.what()}});
      } catch (...) {
        support::log_error(support::log_target::program, "task failed", {{"error", "unknown exception"}});
      }
    }
  }

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

void run_selected(Runtime& runtime, const std::filesystem::path& data_dir, const std::optional<Command>& command) {
  if (!command || std::holds_alternative<RunCommand>(*command)) {
    auto guard = init_logging(data_dir);
    start_memory_trim(runtime.executor());
    runtime.block_on(run_command(data_dir));
    return;  // the guard goes first, writing out what the log queue holds
  }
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

int report(const Failure& failure) {
  const std::string text = failure.report();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int program_main(int argc, char** argv) {
  auto parsed = parse_cli(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) {
    std::cout.flush();
    return *status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  try {
    const auto data_dir = absolute_data_dir(cli.data_dir);
    Runtime runtime;
    run_selected(runtime, data_dir, cli.command);
  } catch (const Failure& failure) {
    return report(failure);
  } catch (const std::exception& error) {
    return report(Failure(error.what()));
  } catch (...) {
    return report(Failure("unknown failure"));
  }
  std::cout.flush();
  return 0;
}

}  // namespace korvel::main
