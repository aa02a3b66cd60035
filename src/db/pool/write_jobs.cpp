#include "db/pool/write_jobs.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/drivers/driver.hpp"
#include "db/pool/pool_core.hpp"
#include "support/blocking.hpp"

namespace asio = boost::asio;
using boost::system::error_code;

namespace korvel::db::detail {
namespace {

// Undoes the statements of the last job since its savepoint; false when there is no transaction
// left to keep (SQLite gave it up on an I/O or memory error) or the undo failed.
bool undo_savepoint(driver::Connection& c) noexcept {
  try {
    c.discard();
    if (!c.in_transaction()) return false;
    c.run("ROLLBACK TO write_job");
    c.run("RELEASE write_job");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void roll_back_quietly(driver::Connection& c) noexcept {
  try {
    c.discard();
    if (c.in_transaction()) c.run("ROLLBACK");
  } catch (const std::exception&) {
  }
}

void run_alone(driver::Connection& c, WriteJob& job) {
  c.run(job.begin);
  try {
    Batch batch(c);
    job.work(batch);
    c.run("COMMIT");
  } catch (...) {
    roll_back_quietly(c);
    throw;
  }
}

void run_group(driver::Connection& c, std::vector<WriteJob*>& jobs,
               const std::function<bool(std::vector<WriteJob*>&)>& take_more) {
  std::vector<WriteJob*> uncommitted;
  bool open = false;
  std::size_t next = 0;
  do {
    for (; next < jobs.size(); ++next) {
      WriteJob& job = *jobs[next];
      const bool shares = !uncommitted.empty();
      try {
        if (!open) {
          c.run(job.begin);
          open = true;
        }
        if (shares) c.run("SAVEPOINT write_job");
        Batch batch(c);
        job.work(batch);
        if (shares) c.run("RELEASE write_job");
        uncommitted.push_back(&job);
      } catch (...) {
        job.failure = std::current_exception();
        if (!open || !shares || !undo_savepoint(c)) {
          roll_back_quietly(c);
          open = false;
          auto lost = std::make_exception_ptr(
              support::Failure("write transaction rolled back by the failure of a job that shared it"));
          for (WriteJob* other : uncommitted) other->failure = lost;
          uncommitted.clear();
        }
      }
    }
  } while (take_more(jobs));
  if (!open) return;
  if (uncommitted.empty()) {
    roll_back_quietly(c);
    return;
  }
  try {
    c.run("COMMIT");
  } catch (...) {
    auto failure = std::current_exception();
    roll_back_quietly(c);
    for (WriteJob* job : uncommitted) job->failure = failure;
  }
}

// The slot is waited for with a completion that lands on the blocking pool: there the job runs at
// once on an idle SQLite writer, so one write job follows the previous one's commit on the same
// thread (the slot's hand-over is deferred), with no hop through an I/O thread in between. When
// no idle writer is there (first use, closed after its lifetime, failed check) the slot comes
// back to the coroutine, which finds a connection as every lease does and runs the job on it.
asio::awaitable<void> PoolCore::run_on_writer(std::function<void(Batch&)> work, const char* begin) {
  auto start = Clock::now();
  if (closed) throw pool_closed();
  auto deadline = start + options.acquire_timeout;
  auto state = std::make_shared<WriteJob>();
  state->work = std::move(work);
  state->begin = begin;
  state->start = start;
  std::unique_ptr<Lease> lease;
  if (target.kind == Kind::sqlite) {
    // Only trivially copyable captures (the co_await rule in docs/ARCHITECTURE.md).
    // The job state lives in this frame, which resumes only once the grant is done with it.
    WriteJob* job_state = state.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [this, job_state, deadline, start](auto handler) {
          start_write_job(std::move(handler), job_state, deadline, start);
        },
        asio::use_awaitable);
    if (state->failure) std::rethrow_exception(state->failure);
    if (state->done) co_return;
    bool unchecked = false;
    Opened opened = co_await next_connection(deadline, unchecked);
    lease =
        std::make_unique<Lease>(shared_from_this(), std::move(opened), std::move(*state->slot), unchecked, deadline);
  } else {
    lease = co_await acquire();
  }
  auto run = [&job = *state](driver::Connection& c) {
    run_alone(c, job);
    return true;
  };
  co_await lease->run(Placement::blocking, std::move(run));
}

template <class Handler>
void PoolCore::start_write_job(Handler handler, WriteJob* state, Clock::time_point deadline, Clock::time_point start) {
  auto cancel = asio::get_associated_cancellation_slot(handler);
  // The waiting coroutine's context keeps running until the completion is back on it.
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  auto finish = [handler = std::move(handler), work = std::move(work)](error_code ec) mutable {
    auto ex = work;
    asio::post(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  };
  auto on_grant = [self = shared_from_this(), state, start, finish = std::move(finish)](error_code ec,
                                                                                        bool granted) mutable {
    if (!ec && !granted) state->failure = std::make_exception_ptr(timed_out());
    // A job taken along by another's grant has run already, in that job's transaction.
    if (!ec && granted && !state->done) self->run_write_job(*state, Slot(self->slots), start);
    finish(ec);
  };
  slots->wait(asio::bind_cancellation_slot(
                  cancel, asio::bind_executor(support::blocking_pool().get_executor(), std::move(on_grant))),
              deadline, state);
}

// On the blocking pool, holding the slot.
void PoolCore::run_write_job(WriteJob& state, Slot slot, Clock::time_point start) {
  warn_if_slow(start);
  if (closed) {
    state.failure = std::make_exception_ptr(pool_closed());
    return;
  }
  while (auto idle = take_idle()) {
    auto now = Clock::now();
    bool usable = !worn_out(idle->opened, now) && now - idle->since < options.idle_timeout;
    if (usable) {
      try {
        idle->opened.conn->set_inline(false);
        idle->opened.conn->ping();
      } catch (const std::exception&) {
        usable = false;
      }
    }
    if (!usable) {
      idle->opened.conn.reset();  // on this thread: closing may checkpoint
      --open;
      continue;
    }
    std::vector<WriteJob*> jobs{&state};
    std::vector<SlotQueue::Taken> taken;
    auto take_more = [&](std::vector<WriteJob*>& group) {
      if (group.size() >= max_write_group) return false;
      auto more = slots->take_batch(max_write_group - group.size(), min_write_line);
      for (auto& t : more) {
        auto* job = static_cast<WriteJob*>(t.batch());
        warn_if_slow(job->start);
        group.push_back(job);
        taken.push_back(std::move(t));
      }
      return !more.empty();
    };
    run_group(*idle->opened.conn, jobs, take_more);
    for (WriteJob* job : jobs) job->done = true;
    give_back_here(std::move(idle->opened), std::move(slot));
    for (auto& t : taken) t.complete();
    return;
  }
  state.slot = std::move(slot);
}

// give_back for a caller already on the blocking pool: the same checks, done in place.
void PoolCore::give_back_here(Opened opened, Slot slot) noexcept {
  auto& c = *opened.conn;
  bool keep = !closed && c.healthy() && !worn_out(opened, Clock::now());
  if (keep) {
    try {
      c.discard();
      if (c.in_transaction()) c.run("ROLLBACK");
    } catch (const std::exception&) {
      keep = false;
    }
  }
  if (keep && !closed) {
    put_idle(std::move(opened));
  } else {
    opened.conn.reset();
    --open;
  }
  slot.release();
}

}  // namespace korvel::db::detail
