// The backup writer: snapshot, gzip JSON lines, atomic appearance under the final name, pruning.
#include "backup/writer.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <exception>
#include <functional>
#include <optional>

#include "backup/backup_files.hpp"
#include "backup/gzip_file.hpp"
#include "backup/record.hpp"
#include "db/snapshot.hpp"
#include "db/db.hpp"
#include "support/atomic_file.hpp"
#include "support/blocking.hpp"
#include "support/clock.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/random.hpp"
#include "support/test_hooks.hpp"

namespace korvel::backup {
namespace {

using support::Failure;

// Test builds can stop a backup half-way (after its bundles), to show what a crash leaves.
void crash_point_after_bundles() {
  std::this_thread::sleep_for(
      support::test_hooks::duration("KORVEL_TEST_BACKUP_PAUSE_MS", std::chrono::milliseconds(0)));
}

}  // namespace

boost::asio::awaitable<std::filesystem::path> write_backup_with(db::DbPool& pool, std::filesystem::path data_dir,
                                                                config::Config config) {
  const std::filesystem::path dir = backups_dir(data_dir);
  // Closures are named before co_await (the co_await rule in docs/ARCHITECTURE.md).
  auto prepare = [dir] { support::make_private_dir(dir); };
  co_await support::run_blocking(std::move(prepare));

  const std::string name = "krsync-" + support::new_uuid_v4() + ".jsonl.gz";
  const std::filesystem::path final_path = dir / name;
  std::filesystem::path partial_path = final_path;
  partial_path.replace_extension(".partial");

  std::optional<db::Transaction> tx;
  std::unique_ptr<GzipFileWriter> out;
  std::exception_ptr failure;
  try {
    auto create = [partial_path] { return std::make_unique<GzipFileWriter>(partial_path); };
    out = co_await support::run_blocking(std::move(create));
    tx.emplace(co_await db::begin_snapshot(pool));

    End counts;
    const Record header = Header{1, support::now_unix()};
    write_record(*out, header);
    GzipFileWriter* sink = out.get();
    std::function<void(const db::User&)> user_line = [sink](const db::User& u) { write_record(*sink, Record(u)); };
    std::function<void(const db::Bundle&)> bundle_line = [sink](const db::Bundle& b) {
      write_record(*sink, Record(b));
    };
    std::function<void(const db::Event&)> event_line = [sink](const db::Event& e) { write_record(*sink, Record(e)); };
    counts.users = co_await db::snapshot_users(*tx, std::move(user_line));
    counts.bundles = co_await db::snapshot_bundles(*tx, std::move(bundle_line));
    crash_point_after_bundles();
    counts.events = co_await db::snapshot_events(*tx, std::move(event_line));
    write_record(*out, Record(counts));
    co_await tx->commit();
    tx.reset();

    // Closed only after the rename: until the file carries its final name its lock tells that
    // it is being written.
    auto complete = [sink, partial_path, final_path, dir] {
      sink->finish();
      sink->sync();
      if (::rename(partial_path.c_str(), final_path.c_str()) != 0) throw Failure::last_os_error();
      sink->close();
      support::sync_directory(dir);
    };
    co_await support::run_blocking(std::move(complete));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tx.reset();  // rolled back when its connection goes back to the pool
    out.reset();
    ::unlink(partial_path.c_str());  // it may never have been made; nothing to report then
    std::rethrow_exception(failure);
  }
  auto prune = [data_dir, config, name] { prune_backups(data_dir, config, name); };
  co_await support::run_blocking(std::move(prune));
  co_return final_path;
}

boost::asio::awaitable<std::filesystem::path> write_backup(std::filesystem::path data_dir, config::Config config) {
  db::DbPool pool = co_await db::open_database(data_dir, config);
  std::exception_ptr failure;
  std::filesystem::path path;
  try {
    path = co_await write_backup_with(pool, data_dir, config);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await pool.close();
  if (failure) std::rethrow_exception(failure);
  co_return path;
}

}  // namespace korvel::backup
