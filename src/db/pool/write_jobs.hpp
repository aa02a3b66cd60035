#pragma once
// Write jobs (DbPool::write_transaction): a whole write transaction as one blocking job, and on
// SQLite the commit that the jobs standing next in line share.
//
// A job's wait for the writer is one more waiter in the pool's FIFO; the grant runs on the
// blocking pool, so the writer passes from one job's COMMIT to the next job's BEGIN on the same
// thread. On SQLite the write jobs that stand next in line when a job is granted, or that come
// next in line before its COMMIT, run in the same transaction, each in a savepoint of its own
// (run_group), when at least two of them stand there: one sync of the write-ahead log then
// serves them all, and the order they were granted in is still the order of the line. The
// members of PoolCore that grant and run write jobs are defined with these (write_jobs.cpp).
//
// A job that throws is rolled back before the writer moves on; in a group only its own
// savepoint is undone and only it gets its exception, and each job sees what the jobs before it
// wrote, as if each had run alone in that order. A failed COMMIT, or SQLite giving the whole
// transaction up on an I/O or memory error, fails every job whose statements it held: none is
// ever answered as committed. Only jobs at the head of the line join, so nobody waiting between
// them loses a turn, and no job waits for others to come.
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "db/pool/opened_connection.hpp"
#include "db/pool/slot_queue.hpp"
#include "db/pool.hpp"

namespace korvel::db::detail {

// At most this many write jobs share one transaction, so that none waits long for the others.
inline constexpr std::size_t max_write_group = 16;
// Jobs are taken along only when at least this many stand in line. A single one waiting follows
// on its own: taken along, it would wait for the running job's statements and share its commit,
// and then both requests would prepare their next jobs at the same moment while the writer sat
// idle. That is the pattern of the two sync permits, where two transfers in turn keep the
// writer busier than two in step (64 KiB uploads a few per cent faster in alternating runs).
// A longer line saves a sync per job it takes.
inline constexpr std::size_t min_write_line = 2;

// A job that needs the writer, and what became of it.
struct WriteJob {
  std::function<void(Batch&)> work;
  const char* begin = "BEGIN";
  Clock::time_point start;
  std::exception_ptr failure;
  bool done = false;
  // Set when the job could not run where the slot was granted: the slot is held, and the
  // connection is still to be found on the way every lease finds it.
  std::optional<Slot> slot;
};

// Leaves `c` clean after a failure. Should the rollback fail too, the pool sees the connection
// still in its transaction and rolls back or closes it.
void roll_back_quietly(driver::Connection& c) noexcept;

// One write job in a transaction of its own: committed when its work returns, rolled back when
// it throws, the exception passed on.
void run_alone(driver::Connection& c, WriteJob& job);

// Write jobs that were next in line for the writer share one transaction, so one commit and one
// sync of the write-ahead log serve them all. Each job after the first runs in a savepoint, so
// one that fails undoes only its own statements and gets only its own exception; the others
// commit as if each had run alone, one after the other in their order. When the commit fails, or
// SQLite gives the whole transaction up, every job whose statements were in it fails: none is
// reported committed. `take_more` appends the jobs that have come next in line meanwhile.
void run_group(driver::Connection& c, std::vector<WriteJob*>& jobs,
               const std::function<bool(std::vector<WriteJob*>&)>& take_more);

}  // namespace korvel::db::detail
