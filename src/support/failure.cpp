/*
 * Builds and formats the chained error value. A constructor starts a chain of one message, context
 * puts outer messages in front, and report renders the chain with each message's continuation
 * lines indented under it.
 */
#include "support/failure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvel::support {

Failure::Failure(std::string message) { messages_.push_back(std::move(message)); }

Failure Failure::os_error(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return Failure(std::string(text) + " (os error " + std::to_string(error_number) + ")");
}

Failure Failure::last_os_error() { return os_error(errno); }

// The lvalue overload copies and then delegates to the rvalue one, so the failure it is called on
// keeps its chain unchanged.
Failure Failure::context(std::string outer) const& {
  Failure copy = *this;
  return std::move(copy).context(std::move(outer));
}

Failure Failure::context(std::string outer) && {
  messages_.insert(messages_.begin(), std::move(outer));
  return std::move(*this);
}

namespace {

// Ends each line of the message with a newline and puts indent before every line but the first. So
// "a\nb" with indent "    " becomes "a\n    b\n".
void append_indented(std::string& out, const std::string& message, const std::string& indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t end = message.find('\n', start);
    if (!first) out += indent;
    out.append(message, start, end == std::string::npos ? std::string::npos : end - start);
    out += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
    first = false;
  }
}

}  // namespace

std::string Failure::report() const {
  std::string out = "Error: ";
  append_indented(out, messages_.front(), "");
  if (messages_.size() == 1) return out;
  out += "\nCaused by:\n";
  // A single cause is written four spaces in, with no number. With two or more causes, each is
  // numbered from 0 in a five-wide field, and the seven-space indent puts continuation lines under
  // the text after "    0: ".
  if (messages_.size() == 2) {
    out += "    ";
    append_indented(out, messages_[1], "    ");
    return out;
  }
  for (std::size_t i = 1; i < messages_.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%5zu: ", i - 1);
    out += number;
    append_indented(out, messages_[i], "       ");
  }
  return out;
}

}  // namespace korvel::support
