/*
 * Formats one log record as a single JSON line: a microsecond UTC timestamp, an upper-case level,
 * a fields object starting with the message, and the target. append_log_line builds it in that
 * fixed order after estimating its size. append_second caches the date-and-time text per thread,
 * and append_value writes each field as a JSON string, boolean, number or null.
 */
#include "main/log_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>

#include "support/json_writer.hpp"

namespace korvel::main {

using support::LogLevel;

namespace {

// Invalid UTF-8 becomes U+FFFD so that every line stays valid JSON.
void append_quoted(std::string& out, std::string_view text) {
  support::append_json_string(out, text, support::InvalidUtf8::replace);
}

template <class T>
void append_number(std::string& out, T value) {
  char buffer[64];
  // 64 chars exceeds the longest to_chars output for a double or a 64-bit integer.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_value(std::string& out, const support::LogValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          // JSON has no NaN or infinity, so those values become null.
          if (std::isfinite(v)) {
            append_number(out, v);
          } else {
            out += "null";
          }
        } else {
          append_number(out, v);
        }
      },
      value.get());
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "ERROR";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::info:
      return "INFO";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::trace:
      return "TRACE";
  }
  // Reached only for a value outside the named levels.
  return "INFO";
}

// Writes exactly width digits, zero-padded and keeping only the low digits: value 7 at width 2
// gives "07". width must be at most 8.
void append_digits(std::string& out, unsigned value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// "YYYY-MM-DDTHH:MM:SS" of the second, kept per thread: the lines of one second share it, so a
// busy logger works out the calendar once a second rather than once a line.
void append_second(std::string& out, std::chrono::sys_seconds second) {
  using namespace std::chrono;
  // Starting at the lowest int64 makes the first call on each thread format.
  thread_local std::int64_t cached = std::numeric_limits<std::int64_t>::min();
  thread_local std::string text;
  const std::int64_t count = second.time_since_epoch().count();
  if (count != cached) {
    const auto day = floor<days>(second);
    const year_month_day ymd(day);
    const hh_mm_ss time(second - day);
    const int year = static_cast<int>(ymd.year());
    text.clear();
    // Years outside 0 to 9999 do not fit four padded digits, so they are written in full, with a
    // sign when negative.
    if (year >= 0 && year <= 9999) {
      append_digits(text, static_cast<unsigned>(year), 4);
    } else {
      text += std::to_string(year);
    }
    text += '-';
    append_digits(text, static_cast<unsigned>(ymd.month()), 2);
    text += '-';
    append_digits(text, static_cast<unsigned>(ymd.day()), 2);
    text += 'T';
    append_digits(text, static_cast<unsigned>(time.hours().count()), 2);
    text += ':';
    append_digits(text, static_cast<unsigned>(time.minutes().count()), 2);
    text += ':';
    append_digits(text, static_cast<unsigned>(time.seconds().count()), 2);
    cached = count;
  }
  out += text;
}

void append_log_line(std::string& line, std::chrono::system_clock::time_point at, LogLevel level,
                     std::string_view target, std::string_view message, std::span<const support::LogField> fields) {
  using namespace std::chrono;
  // Flooring twice keeps the fraction non-negative before the epoch too: 1.5 s before it gives
  // second -2 and fraction 500000.
  const auto micros = floor<microseconds>(at);
  const auto second = floor<seconds>(micros);

  // Fixed text plus names and string values are counted, with 24 bytes for each field's
  // punctuation and number, so most lines need one allocation.
  std::size_t estimate = 112 + message.size() + target.size();
  for (const auto& field : fields) {
    estimate += field.name.size() + 24;
    if (const auto* text = std::get_if<std::string_view>(&field.value.get())) estimate += text->size();
  }
  line.reserve(line.size() + estimate);
  line += "{\"timestamp\":\"";
  append_second(line, second);
  line += '.';
  append_digits(line, static_cast<unsigned>((micros - second).count()), 6);
  line += "Z\",\"level\":\"";
  line += level_name(level);
  line += "\",\"fields\":{\"message\":";
  append_quoted(line, message);
  for (const auto& field : fields) {
    line += ',';
    append_quoted(line, field.name);
    line += ':';
    append_value(line, field.value);
  }
  line += "},\"target\":";
  append_quoted(line, target);
  // Every line ends in a line feed, which append_whole_lines uses to tell whole lines from partial
  // ones.
  line += "}\n";
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point at, LogLevel level, std::string_view target,
                            std::string_view message, std::span<const support::LogField> fields) {
  std::string line;
  append_log_line(line, at, level, target, message, fields);
  return line;
}

}  // namespace korvel::main
