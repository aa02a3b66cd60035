/*
 * Runs the setup wizard and a stop watcher side by side and returns whichever ends first. The
 * result is the wizard's settings, nothing on a stop request, or the wizard's exception rethrown.
 * Both report into a shared Race, whose decide records only the first outcome and then sets the
 * notice that run_first_run awaits. The loser is then dealt with: a stop abandons the wizard
 * through its control, and a finished wizard gets the watcher cancelled on its strand.
 */
#include "main/first_run.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <mutex>

#include "setup/setup_server.hpp"
#include "support/async.hpp"
#include "support/failure.hpp"

namespace korvel::main {

namespace asio = boost::asio;

namespace {

// Whichever of the wizard and the stop request finishes first; the other is left behind.
struct Race {
  std::mutex mutex;
  bool decided = false;
  bool stopped = false;
  std::optional<config::Config> config;
  std::exception_ptr failure;
  support::AsyncNotice finished;

  template <class F>
  void decide(F&& record) {
    {
      std::lock_guard lock(mutex);
      // A later finisher returns here without touching the recorded outcome or setting the notice
      // a second time.
      if (decided) return;
      decided = true;
      record();
    }
    finished.set();
  }
};

asio::awaitable<void> watch_stop(net::StopWait stop, std::shared_ptr<Race> race) {
  co_await stop.wait();
  race->decide([&] { race->stopped = true; });
}

}  // namespace

boost::asio::awaitable<std::optional<config::Config>> run_first_run(std::filesystem::path data_dir,
                                                                    support::Limits limits, net::StopWait stop) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  auto control = std::make_shared<setup::WizardControl>();

  auto strand = asio::make_strand(ex);
  auto watcher_cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, watch_stop(stop, race),
                 asio::bind_cancellation_slot(watcher_cancel->slot(), [watcher_cancel](std::exception_ptr) {}));
  asio::co_spawn(ex, setup::run_setup_wizard(data_dir, limits, control),
                 [race](std::exception_ptr e, config::Config c) {
                   // A failure is recorded as the exception; the config is stored only when the
                   // wizard succeeded.
                   race->decide([&] {
                     race->failure = e;
                     if (!e) race->config = std::move(c);
                   });
                 });

  co_await race->finished.wait();
  if (race->stopped) {
    control->abandon();
    co_return std::nullopt;
  }
  // The wait keeps its subscription for the service that takes it over.
  asio::post(strand, [watcher_cancel] { watcher_cancel->emit(asio::cancellation_type::terminal); });
  if (race->failure) std::rethrow_exception(race->failure);
  co_return std::move(race->config);
}

}  // namespace korvel::main
