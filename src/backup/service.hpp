#pragma once
// The backup jobs of the running service behind one typed interface. Whoever asks, an
// administrator or the maintenance loop, at most one job runs at a time; its state is what the
// admin routes show, and the service's stop waits until no job is left before it closes the
// pool the jobs record their audit events in.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "backup/backup_files.hpp"
#include "config/config.hpp"
#include "db/pool.hpp"
#include "support/async.hpp"

namespace korvel::backup {

// The backups of the service since it started: none yet, one running, or how the last one ended.
struct BackupStatus {
  enum class Phase { idle, running, succeeded, failed };
  Phase phase = Phase::idle;
  std::int64_t started = 0;   // running: when the job was started, Unix seconds
  std::int64_t finished = 0;  // succeeded or failed: when the job ended, Unix seconds
  std::string file;           // succeeded: the new file's name, without its directory

  bool running() const { return phase == Phase::running; }
  bool operator==(const BackupStatus&) const = default;
};

// The JSON form the admin routes answer: {"running":false}, {"running":true,"started":n},
// {"file":name,"finished":n,"running":false,"success":true} or
// {"error":"备份失败，请查看服务日志","finished":n,"running":false,"success":false}.
nlohmann::json status_json(const BackupStatus& status);

// What a job runs to write its file: write_backup, or a stand-in in the tests.
using BackupWriter =
    std::function<boost::asio::awaitable<std::filesystem::path>(std::filesystem::path data_dir, config::Config)>;

class BackupService {
 public:
  // `pool` is the service's, for the jobs' audit events; `config` the live settings, copied by
  // each job when it begins. `config` must outlive the service.
  BackupService(db::DbPool pool, support::RwProtected<config::Config>& config, std::filesystem::path data_dir);
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  // Marks the state running and spawns one job on the caller's executor, unless a job is
  // running already (then false, and nothing else happens). `owner` keeps the service alive
  // until the job has ended; nobody waits for the job or can cancel it.
  boost::asio::awaitable<bool> start(std::shared_ptr<const void> owner);
  // The same with `writer` in place of write_backup.
  boost::asio::awaitable<bool> start_with(std::shared_ptr<const void> owner, BackupWriter writer);

  // The finished backup files, newest first; a Failure when the directory cannot be read.
  std::vector<BackupEntry> list() const;

  boost::asio::awaitable<BackupStatus> status();

  // Completes once no job runs and none that was started waits for its turn, holding the lock
  // that every job holds for its whole run: until the guard goes, a job started meanwhile
  // waits before it touches anything.
  boost::asio::awaitable<support::AsyncMutex::Guard> idle();

 private:
  struct Published {
    BackupStatus status;
    // Set once the job that `status` says running has let go of its lock.
    std::shared_ptr<support::AsyncNotice> job_ended;
  };

  boost::asio::awaitable<void> run_job(std::shared_ptr<const void> owner, BackupWriter writer,
                                       std::shared_ptr<support::AsyncNotice> ended);
  boost::asio::awaitable<void> publish(BackupStatus status);

  const std::filesystem::path data_dir_;
  db::DbPool pool_;
  support::RwProtected<config::Config>& config_;
  support::AsyncMutex job_lock_;
  support::RwProtected<Published> published_;
};

}  // namespace korvel::backup
