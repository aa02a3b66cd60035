#include "main/fatal_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <iterator>

namespace korvel::main {
namespace {

struct FatalSignal {
  int number;
  const char* name;
};
constexpr FatalSignal fatal_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}, {SIGABRT, "SIGABRT"},
};

// A descriptor of our own for the log file: moving it to the next day's file with dup3 swaps the
// file under it in one step, so a handler never writes to a descriptor that was closed and
// reused for a socket or the database.
std::atomic<int> reserved_fd{-1};
std::atomic<bool> line_written{false};
// The handshake that keeps the handler's line the last in the file: the log writer announces a
// write (its thread id) and then looks for a dying process; the handler marks the process dying
// and then looks for a write in progress. Both sides store before they load, so at least one
// sees the other: the writer drops its lines, or the handler waits for them to be written.
std::atomic<bool> dying{false};
std::atomic<pid_t> writing_thread{0};
// Long enough for any write of a batch of lines; past it a stuck disk does not keep the
// process from dying.
constexpr long wait_for_writer_ns = 200'000'000;

void wait_for_log_writer() {
  const pid_t writer = writing_thread.load();
  if (writer == 0 || writer == ::gettid()) return;  // the writer itself faulted: nothing to wait for
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (writing_thread.load() != 0) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) > wait_for_writer_ns) return;
  }
}
struct sigaction previous_actions[std::size(fatal_signals)];

class Buffer {
 public:
  Buffer(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  void text(const char* s) {
    while (*s) byte(*s++);
  }
  void digits(std::int64_t value, int width) {
    char reversed[24];
    int n = 0;
    do {
      reversed[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < 24);
    for (int i = n; i < width; ++i) byte('0');
    while (n > 0) byte(reversed[--n]);
  }
  std::size_t size() const { return overflow_ ? 0 : size_; }

 private:
  void byte(char c) {
    if (size_ == capacity_) {
      overflow_ = true;
      return;
    }
    out_[size_++] = c;
  }
  char* out_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool overflow_ = false;
};

const char* signal_name(int signal) {
  for (const auto& s : fatal_signals) {
    if (s.number == signal) return s.name;
  }
  return "unknown";
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const int fd = reserved_fd.load();
  // One line, from the first thread that gets here, after any write of the log writer.
  if (fd >= 0 && !line_written.exchange(true)) {
    dying.store(true);
    wait_for_log_writer();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char line[256];
    const std::size_t size = format_fatal_signal_line(line, sizeof line, now.tv_sec, now.tv_nsec, signal);
    if (size > 0) {
      const ssize_t written = ::write(fd, line, size);
      (void)written;  // nothing left to tell anyone
    }
  }
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
    if (fatal_signals[i].number == signal) ::sigaction(signal, &previous_actions[i], nullptr);
  }
  errno = saved_errno;
  // A signal that was sent is sent again; after a fault, returning runs the faulting instruction
  // again, now under the previous action, which then sees the fault's own details.
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

}  // namespace

std::size_t format_fatal_signal_line(char* out, std::size_t capacity, std::int64_t seconds, long nanoseconds,
                                     int signal) noexcept {
  // Civil date from days since 1970-01-01 (proleptic Gregorian), in integers only.
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const std::int64_t of_day = seconds - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0 || year > 9999) return 0;

  Buffer b(out, capacity);
  b.text("{\"timestamp\":\"");
  b.digits(year, 4);
  b.text("-");
  b.digits(month, 2);
  b.text("-");
  b.digits(day, 2);
  b.text("T");
  b.digits(of_day / 3600, 2);
  b.text(":");
  b.digits(of_day / 60 % 60, 2);
  b.text(":");
  b.digits(of_day % 60, 2);
  b.text(".");
  b.digits(nanoseconds / 1000, 6);
  b.text("Z\",\"level\":\"ERROR\",\"fields\":{\"message\":\"fatal signal\",\"signal\":\"");
  b.text(signal_name(signal));
  b.text("\"},\"target\":\"korvel_sync_server\"}\n");
  return b.size();
}

bool begin_log_write() noexcept {
  writing_thread.store(::gettid());
  if (!dying.load()) return true;
  writing_thread.store(0);
  return false;
}

void end_log_write() noexcept { writing_thread.store(0); }

void log_fatal_signals_to(int log_fd) noexcept {
  const int current = reserved_fd.load();
  if (current >= 0) {
    ::dup3(log_fd, current, O_CLOEXEC);
    return;
  }
  const int fd = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  reserved_fd.store(fd);

  // Room to run the handler after the main thread's stack overflowed. Threads started later
  // have none of their own; on one of those an overflow still ends the process, without the line.
  static char alternate_stack[64 * 1024];
  stack_t existing{};
  if (::sigaltstack(nullptr, &existing) == 0 && (existing.ss_flags & SS_DISABLE) != 0) {
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);
  }

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
    ::sigaction(fatal_signals[i].number, &action, &previous_actions[i]);
  }
}

}  // namespace korvel::main
