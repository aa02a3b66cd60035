#include "main/log_writer.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <thread>
#include <utility>

#include "main/fatal_signals.hpp"
#include "support/files.hpp"
#include "support/limits.hpp"

namespace korvel::main {

using support::LogLevel;

bool LogLineQueue::push(std::string_view line, LogLevel level, bool shared) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || pending_.lines >= capacity_) return false;
    wake = idle_ && pending_.lines == 0;
    pending_.bytes.append(line);
    pending_.marks.push_back({pending_.bytes.size(), level, shared});
    ++pending_.lines;
  }
  // Only a writer waiting on an empty queue is woken; while it writes or gathers, lines just
  // wait for its next round, so a busy service pays no wake-up per line.
  if (wake) ready_.notify_one();
  return true;
}

bool LogLineQueue::take_all(Batch& out, std::optional<std::chrono::milliseconds> limit) {
  out.bytes.clear();
  out.lines = 0;
  out.marks.clear();
  std::unique_lock lock(mutex_);
  if (!closed_ && pending_.lines == 0) {
    idle_ = true;
    const auto ready = [this] { return closed_ || pending_.lines > 0; };
    if (limit) {
      ready_.wait_for(lock, *limit, ready);
    } else {
      ready_.wait(lock, ready);
    }
    idle_ = false;
  }
  std::swap(out, pending_);
  return out.lines > 0 || !closed_;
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

LogBatchWriter::LogBatchWriter(DailyLogFile& file, LogClock clock, const support::Limits::Log& limits)
    : file_(file),
      clock_(std::move(clock)),
      source_share_bytes_(file.day_share_bytes() / std::max<std::size_t>(limits.source_shares, 1)),
      sources_(limits.sources) {}

bool LogBatchWriter::shared(LogLevel level, std::string_view target) noexcept {
  if (static_cast<int>(level) < static_cast<int>(LogLevel::info)) return false;
  return level != LogLevel::info || !target.starts_with(support::log_target::program);
}

bool LogBatchWriter::holds_back(LogLevel level, std::string_view target,
                                std::chrono::system_clock::time_point at) noexcept {
  if (!shared(level, target) || at.time_since_epoch().count() >= held_until_.load(std::memory_order_relaxed)) {
    return false;
  }
  held_back_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::optional<LogSource> LogBatchWriter::admits_request(std::string_view address,
                                                        std::chrono::system_clock::time_point at) {
  const bool day_used = at.time_since_epoch().count() < held_until_.load(std::memory_order_relaxed);
  const auto day = std::chrono::floor<std::chrono::days>(at);
  auto source = sources_.admit(LogSource::of(address), day, source_share_bytes_, day_used);
  if (!source) held_back_.fetch_add(1, std::memory_order_relaxed);
  return source;
}

void LogBatchWriter::charge(const LogSource& source, std::size_t bytes) { sources_.charge(source, bytes); }

bool LogBatchWriter::admit(bool shared, std::size_t bytes, std::uint64_t admitted) {
  const std::uint64_t needed = admitted + bytes;
  if (shared) {
    const auto day_end = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                             std::chrono::sys_days(file_.day() + std::chrono::days(1)))
                             .time_since_epoch()
                             .count();
    // Once the share is used, the day's remaining shared lines are dropped however short, and the
    // call sites stop formatting them.
    if (held_until_.load(std::memory_order_relaxed) == day_end ||
        file_.day_bytes() + needed > file_.day_share_bytes()) {
      held_until_.store(day_end, std::memory_order_relaxed);
      return false;
    }
  }
  return file_.make_room(needed);
}

void LogBatchWriter::write(const LogLineQueue::Batch& batch) { write_round(batch.bytes, batch.marks); }

void LogBatchWriter::write(std::string_view lines, LogLevel level) {
  marks_.clear();
  for (std::size_t end = 0; end < lines.size();) {
    const std::size_t feed = lines.find('\n', end);
    end = feed == std::string_view::npos ? lines.size() : feed + 1;
    marks_.push_back({end, level, false});
  }
  write_round(lines, marks_);
}

void LogBatchWriter::write(const std::deque<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) joined += line;
  write(std::string_view(joined));
}

void LogBatchWriter::write_round(std::string_view bytes, const std::vector<LogLineQueue::Mark>& marks) {
  if (!marks.empty()) file_.roll();  // a new day brings a new share
  // Usually every line is kept and written from where it lies; once one is dropped, the ones
  // kept after it are gathered in a buffer of their own.
  bool all_kept = true;
  std::uint64_t admitted = 0;
  std::size_t start = 0;
  for (const auto& mark : marks) {
    const std::string_view line = bytes.substr(start, mark.end - start);
    if (admit(mark.shared, line.size(), admitted)) {
      admitted += line.size();
      if (!all_kept) kept_ += line;
    } else {
      ++over_budget_;
      if (all_kept) kept_.assign(bytes.substr(0, start));
      all_kept = false;
    }
    start = mark.end;
  }
  write_kept(all_kept ? bytes : std::string_view(kept_));
  if (kept_.capacity() > max_batch_bytes) kept_ = std::string();
  report_if_due();
}

void LogBatchWriter::write_kept(std::string_view lines) {
  while (!lines.empty()) {
    // Lines lost earlier are owned up to ahead of the first lines that follow them, when the
    // budget has room for the warning too.
    batch_.clear();
    if (unwritten_ > 0) {
      const support::LogField fields[] = {{"lines", unwritten_}};
      batch_ = format_log_line(clock_(), LogLevel::warn, support::log_target::program, "log lines dropped", fields);
      if (!file_.make_room(batch_.size() + lines.size())) batch_.clear();
    }
    const bool owning_up = !batch_.empty();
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

void LogBatchWriter::report_if_due() {
  over_budget_ += held_back_.exchange(0, std::memory_order_relaxed);
  if (over_budget_ == 0) return;
  const auto now = clock_();
  // A clock set back makes the warning due rather than silent for as long.
  if (last_report_ && now >= *last_report_ && now - *last_report_ < report_interval) return;
  last_report_ = now;  // a warning that finds no room is tried again only a minute later
  file_.roll();
  const auto top = sources_.most_refused();
  const support::LogField fields[] = {
      {"lines", over_budget_},
      {"day_share_bytes", file_.day_share_bytes()},
      {"budget_bytes", file_.budget_bytes()},
      {"top_source", top ? std::string_view(top->source) : std::string_view()},
      {"top_source_lines", top ? top->lines : 0},
  };
  const std::string line =
      format_log_line(now, LogLevel::warn, support::log_target::program, "log lines dropped over the log budget",
                      std::span(fields, top ? std::size(fields) : std::size(fields) - 2));
  // With no room even for the warning, its count is carried on to the next one.
  if (!file_.make_room(line.size())) return;
  if (file_.write(line) == 0) {
    over_budget_ = 0;
    sources_.clear_refused();
  }
}

std::optional<std::chrono::milliseconds> LogBatchWriter::next_report_in() const {
  const auto now = clock_();
  const bool holding = now.time_since_epoch().count() < held_until_.load(std::memory_order_relaxed);
  const bool waiting = over_budget_ > 0 || held_back_.load(std::memory_order_relaxed) > 0;
  if (!waiting && !holding) return std::nullopt;
  // While the call sites hold lines back, their count is looked at once a report interval.
  if (!waiting || !last_report_ || now < *last_report_) {
    return waiting ? std::chrono::milliseconds(0) : std::chrono::milliseconds(report_interval);
  }
  const auto due = *last_report_ + report_interval;
  if (due <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

// How long the writer lets lines gather after each write, and the most buffer it keeps.
constexpr std::chrono::milliseconds kGatherTime{2};
constexpr std::size_t kKeptBufferBytes = 1u << 20;
constexpr std::size_t kKeptMarks = 1u << 16;

struct LogGuard::Writer {
  Writer(std::unique_ptr<DailyLogFile> f, std::size_t capacity, LogClock clock, const support::Limits::Log& limits)
      : queue(capacity), file(std::move(f)), batches(*file, std::move(clock), limits) {}

  void run() {
    LogLineQueue::Batch batch;
    while (queue.take_all(batch, batches.next_report_in())) {
      batches.write(batch);
      // The buffers go back to the queue for reuse; ones that a burst left large are let go.
      if (batch.bytes.capacity() > kKeptBufferBytes) batch.bytes = std::string();
      if (batch.marks.capacity() > kKeptMarks) batch.marks = {};
      // Under load the lines of a few milliseconds go out in one write, and the threads that
      // log never wait on a wake-up of this one; a quiet service's lines still go out at once.
      if (batch.lines > 0) queue.gather(kGatherTime);
    }
    batches.report_if_due();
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
      const auto at = clock_();
      if (writer_->batches.holds_back(level, target, at)) return;
      // Allocated and freed on the calling thread; the queue keeps a copy in its own buffer.
      writer_->queue.push(format_log_line(at, level, target, message, fields), level,
                          LogBatchWriter::shared(level, target));
    } catch (...) {
      // Out of memory while formatting: the line is lost, the caller goes on.
    }
  }

  void write_request(std::string_view source, LogLevel level, std::string_view target, std::string_view message,
                     std::span<const support::LogField> fields) noexcept override {
    try {
      const auto at = clock_();
      const auto charged = writer_->batches.admits_request(source, at);
      if (!charged) return;
      const std::string line = format_log_line(at, level, target, message, fields);
      writer_->batches.charge(*charged, line.size());
      writer_->queue.push(line, level, true);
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
  const auto& limits = support::process_limits().log;
  return init_logging(
      data_dir, [] { return std::chrono::system_clock::now(); }, LogFilter::from_environment(), 128'000,
      limits.budget_bytes, limits);
}

LogGuard init_logging(const std::filesystem::path& data_dir, LogClock clock, LogFilter filter,
                      std::size_t queue_capacity, std::uint64_t budget_ceiling, const support::Limits::Log& limits) {
  const auto dir = data_dir / "logs";
  support::make_private_dir(dir);

  auto file = std::make_unique<DailyLogFile>(dir, clock, log_budget_bytes(dir, budget_ceiling));
  log_fatal_signals_to(file->descriptor());
  file->on_switch(log_fatal_signals_to);
  auto writer = std::make_shared<LogGuard::Writer>(std::move(file), queue_capacity, clock, limits);
  writer->thread = std::thread([w = writer] { w->run(); });

  // The logger lives as long as the process: call sites on any thread may still hold it.
  auto* logger = new ServiceLogger(std::move(filter), writer, std::move(clock));
  if (!support::install_logger(logger)) delete logger;
  return LogGuard(std::move(writer));
}

}  // namespace korvel::main
