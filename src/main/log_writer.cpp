#include "main/log_writer.hpp"

#include <thread>
#include <utility>

#include "main/fatal_signals.hpp"
#include "support/files.hpp"

namespace korvel::main {

using support::LogLevel;

bool LogLineQueue::push(std::string_view line) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || pending_.lines >= capacity_) return false;
    wake = idle_ && pending_.lines == 0;
    pending_.bytes.append(line);
    ++pending_.lines;
  }
  // Only a writer waiting on an empty queue is woken; while it writes or gathers, lines just
  // wait for its next round, so a busy service pays no wake-up per line.
  if (wake) ready_.notify_one();
  return true;
}

bool LogLineQueue::take_all(Batch& out) {
  out.bytes.clear();
  out.lines = 0;
  std::unique_lock lock(mutex_);
  if (!closed_ && pending_.lines == 0) {
    idle_ = true;
    ready_.wait(lock, [this] { return closed_ || pending_.lines > 0; });
    idle_ = false;
  }
  std::swap(out, pending_);
  return out.lines > 0;
}

void LogLineQueue::gather(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, limit, [this] { return closed_; });
}

void LogLineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

LogBatchWriter::LogBatchWriter(DailyLogFile& file, LogClock clock) : file_(file), clock_(std::move(clock)) {}

void LogBatchWriter::write(std::string_view lines) {
  while (!lines.empty()) {
    // Lines lost earlier are owned up to ahead of the first lines that follow them.
    const bool owning_up = unwritten_ > 0;
    batch_.clear();
    if (owning_up) {
      const support::LogField fields[] = {{"lines", unwritten_}};
      batch_ = format_log_line(clock_(), LogLevel::warn, support::log_target::program, "log lines dropped", fields);
    }
    // As many whole lines as fit beside the warning, at least one when there is none.
    const std::size_t room = max_batch_bytes > batch_.size() ? max_batch_bytes - batch_.size() : 0;
    std::size_t take = lines.size();
    if (take > room) {
      const std::size_t last = room == 0 ? std::string_view::npos : lines.rfind('\n', room - 1);
      if (last != std::string_view::npos) {
        take = last + 1;
      } else if (owning_up) {
        take = 0;
      } else {
        const std::size_t first = lines.find('\n');
        take = first == std::string_view::npos ? lines.size() : first + 1;
      }
    }
    const std::string_view chunk = lines.substr(0, take);
    lines.remove_prefix(take);
    if (!owning_up) {
      unwritten_ += file_.write(chunk);
      continue;
    }
    batch_ += chunk;
    const std::size_t count = 1 + count_log_lines(chunk);
    const std::size_t lost = file_.write(batch_);
    if (lost == count) {
      unwritten_ += lost - 1;  // the warning itself is not one of them
    } else {
      unwritten_ = lost;
    }
  }
}

void LogBatchWriter::write(const std::deque<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) joined += line;
  write(std::string_view(joined));
}

// How long the writer lets lines gather after each write, and the most buffer it keeps.
constexpr std::chrono::milliseconds kGatherTime{2};
constexpr std::size_t kKeptBufferBytes = 1u << 20;

struct LogGuard::Writer {
  Writer(std::unique_ptr<DailyLogFile> f, std::size_t capacity, LogClock clock)
      : queue(capacity), file(std::move(f)), batches(*file, std::move(clock)) {}

  void run() {
    LogLineQueue::Batch batch;
    while (queue.take_all(batch)) {
      batches.write(batch.bytes);
      // The buffer goes back to the queue for reuse; one that a burst left large is let go.
      if (batch.bytes.capacity() > kKeptBufferBytes) batch.bytes = std::string();
      // Under load the lines of a few milliseconds go out in one write, and the threads that
      // log never wait on a wake-up of this one; a quiet service's lines still go out at once.
      queue.gather(kGatherTime);
    }
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  }

  LogLineQueue queue;
  std::unique_ptr<DailyLogFile> file;
  LogBatchWriter batches;
  std::thread thread;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
};

namespace {

class ServiceLogger final : public support::Logger {
 public:
  ServiceLogger(LogFilter filter, std::shared_ptr<LogGuard::Writer> writer, LogClock clock)
      : filter_(std::move(filter)), writer_(std::move(writer)), clock_(std::move(clock)) {}

  bool enabled(LogLevel level, std::string_view target) const noexcept override {
    return filter_.enabled(level, target);
  }

  void write(LogLevel level, std::string_view target, std::string_view message,
             std::span<const support::LogField> fields) noexcept override {
    try {
      // Allocated and freed on the calling thread; the queue keeps a copy in its own buffer.
      writer_->queue.push(format_log_line(clock_(), level, target, message, fields));
    } catch (...) {
      // Out of memory while formatting: the line is lost, the caller goes on.
    }
  }

 private:
  LogFilter filter_;
  std::shared_ptr<LogGuard::Writer> writer_;
  LogClock clock_;
};

}  // namespace

LogGuard::LogGuard(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;

LogGuard::~LogGuard() {
  if (!writer_) return;
  writer_->queue.close();
  std::unique_lock lock(writer_->done_mutex);
  const bool finished = writer_->done_cv.wait_for(lock, std::chrono::seconds(1), [this] { return writer_->done; });
  lock.unlock();
  // A writer stuck on the disk is left behind; it holds its own reference to the state.
  if (finished) {
    writer_->thread.join();
  } else {
    writer_->thread.detach();
  }
}

LogGuard init_logging(const std::filesystem::path& data_dir) {
  return init_logging(data_dir, [] { return std::chrono::system_clock::now(); }, LogFilter::from_environment(),
                      128'000);
}

LogGuard init_logging(const std::filesystem::path& data_dir, LogClock clock, LogFilter filter,
                      std::size_t queue_capacity) {
  const auto dir = data_dir / "logs";
  support::make_private_dir(dir);

  auto file = std::make_unique<DailyLogFile>(dir, clock);
  log_fatal_signals_to(file->descriptor());
  file->on_switch(log_fatal_signals_to);
  auto writer = std::make_shared<LogGuard::Writer>(std::move(file), queue_capacity, clock);
  writer->thread = std::thread([w = writer] { w->run(); });

  // The logger lives as long as the process: call sites on any thread may still hold it.
  auto* logger = new ServiceLogger(std::move(filter), writer, std::move(clock));
  if (!support::install_logger(logger)) delete logger;
  return LogGuard(std::move(writer));
}

}  // namespace korvel::main
