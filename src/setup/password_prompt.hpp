#pragma once
// The administrator password of `init`: asked for on standard error, read as one line from
// standard input. On a terminal the typing is not echoed.
#include <string>
#include <string_view>

#include "support/text.hpp"

namespace korvel::setup {

// Writes `prompt` to standard error, then reads the bytes up to and including the first line
// feed (or to the end of input) and returns them without the carriage returns and line feeds
// that end them. While standard input is a terminal its echo is off, and it is put back also
// when a signal ends the process during the read. Throws Failure "stream did not contain valid
// UTF-8" or the system's read error.
std::string prompt_password_line(std::string_view prompt);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
using support::is_valid_utf8;

// Removes every trailing carriage return and line feed.
std::string strip_line_end(std::string line);

}  // namespace korvel::setup
