#include "setup/password_prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support/failure.hpp"

namespace korvel::setup {

namespace {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A signal handler can reach nothing but static storage: the terminal settings to put back.
// Only one prompt runs per process.
struct termios saved_terminal {};

constexpr int restored_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

extern "C" void restore_terminal_and_die(int signal_number) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Echo off for the life of the object when standard input is a terminal.
class EchoOff {
 public:
  EchoOff() {
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    for (std::size_t i = 0; i < std::size(restored_signals); ++i) {
      struct sigaction action {};
      action.sa_handler = restore_terminal_and_die;
      sigemptyset(&action.sa_mask);
      ::sigaction(restored_signals[i], nullptr, &previous_[i]);
      // A signal the caller ignores stays ignored.
      if (previous_[i].sa_handler == SIG_IGN) continue;
      ::sigaction(restored_signals[i], &action, nullptr);
      installed_[i] = true;
    }
    struct termios quiet = saved_terminal;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    for (std::size_t i = 0; i < std::size(restored_signals); ++i) {
      if (installed_[i]) ::sigaction(restored_signals[i], &previous_[i], nullptr);
    }
    // The line feed the user typed was not echoed; end the prompt line ourselves.
    if (active_) write_stderr("\n");
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  struct sigaction previous_[std::size(restored_signals)]{};
  bool installed_[std::size(restored_signals)] = {};
};

std::string read_line() {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw support::Failure::last_os_error();
    }
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string prompt_password_line(std::string_view prompt) {
  std::string line;
  {
    // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
    EchoOff echo_off;
    write_stderr(prompt);
    line = read_line();
  }
  if (!is_valid_utf8(line)) throw support::Failure("stream did not contain valid UTF-8");
  return strip_line_end(std::move(line));
}

}  // namespace korvel::setup
