#pragma once
// The program's one error value: an outermost message with the messages it wraps, so that a
// failing command can print the whole chain while the API shows only the outermost text.
#include <exception>
#include <string>
#include <vector>

namespace korvel::support {

class Failure : public std::exception {
 public:
  explicit Failure(std::string message);

  // An operating-system error as "<system text> (os error N)".
  static Failure os_error(int error_number);
  // The same for the current errno.
  static Failure last_os_error();

  // Wraps this failure in a further outer message; the old messages become its causes.
  Failure context(std::string outer) const&;
  Failure context(std::string outer) &&;

  const std::string& message() const noexcept { return messages_.front(); }
  // Outermost first.
  const std::vector<std::string>& messages() const noexcept { return messages_; }
  const char* what() const noexcept override { return messages_.front().c_str(); }

  // Set by drivers when the database refused a row for a unique constraint.
  bool unique_violation() const noexcept { return unique_violation_; }
  Failure& set_unique_violation(bool v = true) noexcept {
    unique_violation_ = v;
    return *this;
  }

  // The "Error: ..." report of a failing command, with its "Caused by:" lines.
  std::string report() const;

 private:
  std::vector<std::string> messages_;
  bool unique_violation_ = false;
};

// Input refused by a rule of this program. The message is the fixed text the client is shown
// (the API answers it with 400); every other Failure is a fault of the server.
class Invalid : public Failure {
 public:
  using Failure::Failure;
};

}  // namespace korvel::support
