#pragma once
// One log line's JSON text: time stamp, level, fields and target, always valid JSON.
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "support/log.hpp"

namespace korvel::main {

// One line, line feed included.
std::string format_log_line(std::chrono::system_clock::time_point at, support::LogLevel level, std::string_view target,
                            std::string_view message, std::span<const support::LogField> fields);

}  // namespace korvel::main
