#pragma once
// A last log line when the process is about to die of a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE)
// or of abort(): without it the log ends as if nothing had happened. The handler only formats
// into a stack buffer and calls write(2), both safe inside a signal handler, then lets the
// signal take its previous course (the sanitizers' report in test builds, a core otherwise).
#include <cstddef>
#include <cstdint>

namespace korvel::main {

// Starts writing that line to the file `log_fd` refers to (the descriptor is duplicated, so the
// caller may close its own). Installing again only moves the line to the new file.
void log_fatal_signals_to(int log_fd) noexcept;

// Around every write of the log writer, so that the handler's line stays the last in the file:
// false once a fatal signal is being logged, and the lines are then dropped; otherwise the
// handler waits for end_log_write(). Only one thread writes the log file at a time.
bool begin_log_write() noexcept;
void end_log_write() noexcept;

// The line for `signal` at the given time, byte for byte as the logger would write it; at most
// `capacity` bytes, 0 when they do not suffice. Allocates nothing.
std::size_t format_fatal_signal_line(char* out, std::size_t capacity, std::int64_t seconds, long nanoseconds,
                                     int signal) noexcept;

}  // namespace korvel::main
