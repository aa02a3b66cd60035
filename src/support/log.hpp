#pragma once
// The logging calls every module makes. Only `run` installs a logger; without one every call
// returns at once, so commands that print their own results stay quiet.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvel::support {

enum class LogLevel { error = 1, warn, info, debug, trace };

// Targets in use. The HTTP and SQL layers sit outside the program's own prefix so that the
// default filter can keep them quieter.
namespace log_target {
inline constexpr std::string_view program = "korvel_sync_server";
inline constexpr std::string_view api = "korvel_sync_server::api";
inline constexpr std::string_view backup = "korvel_sync_server::backup";
inline constexpr std::string_view setup = "korvel_sync_server::setup";
inline constexpr std::string_view http = "net";
inline constexpr std::string_view sql = "sql";
}  // namespace log_target

// A field value: text, a number or a boolean. Text is borrowed for the duration of the call.
class LogValue {
 public:
  using Variant = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  LogValue(std::string_view text) : value_(text) {}
  LogValue(const char* text) : value_(std::string_view(text)) {}
  LogValue(const std::string& text) : value_(std::string_view(text)) {}
  LogValue(bool flag) : value_(flag) {}
  LogValue(double number) : value_(number) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) LogValue(T number) : value_(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogValue(T number)
      : value_(static_cast<std::uint64_t>(number)) {}

  const Variant& get() const noexcept { return value_; }

 private:
  Variant value_;
};

struct LogField {
  std::string_view name;
  LogValue value;
};

using LogFields = std::initializer_list<LogField>;

// What the program entry installs for `run`: a filter and a line writer.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(LogLevel level, std::string_view target) const noexcept = 0;
  virtual void write(LogLevel level, std::string_view target, std::string_view message,
                     std::span<const LogField> fields) noexcept = 0;
  // A line about a request of the client at `source`; a logger that keeps no shares of the log
  // per client writes it as any other.
  virtual void write_request(std::string_view source, LogLevel level, std::string_view target, std::string_view message,
                             std::span<const LogField> fields) noexcept {
    (void)source;
    write(level, target, message, fields);
  }
};

// Installs the process-wide logger; it must live until the process ends. The first one stays:
// a second call returns false and changes nothing.
bool install_logger(Logger* logger) noexcept;

void log_event(LogLevel level, std::string_view target, std::string_view message, LogFields fields = {}) noexcept;

// An info line about one request of the client at `source` (its address text, or "local"): the
// log gives the client's network a share of the day's request lines, so that no one client can
// use up everybody's. The source only picks the share; the line does not hold it.
void log_request(std::string_view target, std::string_view message, std::string_view source,
                 LogFields fields = {}) noexcept;

// What follows a text that a log line shows only the start of.
inline constexpr std::string_view log_cut_mark = "...[cut]";

// A text a client chose, as a log field: itself when it has at most `max_bytes`, else its first
// `max_bytes` (fewer, so that no UTF-8 sequence is split) followed by `log_cut_mark`, made in
// `storage`. A client must not decide how much the log holds of one request.
std::string_view bounded_log_text(std::string_view text, std::size_t max_bytes, std::string& storage);

// What an escaped exception says, for the line that logs it: its what(), or "unknown exception"
// for anything else that was thrown.
std::string exception_text(const std::exception_ptr& error) noexcept;

inline void log_error(std::string_view target, std::string_view message, LogFields fields = {}) noexcept {
  log_event(LogLevel::error, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message, LogFields fields = {}) noexcept {
  log_event(LogLevel::warn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message, LogFields fields = {}) noexcept {
  log_event(LogLevel::info, target, message, fields);
}

}  // namespace korvel::support
