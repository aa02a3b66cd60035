/*
 * Formats a Unix second as an IMF-fixdate with gmtime_r and snprintf, and keeps each thread's text
 * for the current second so that calls within that second reuse it.
 */
#include "net/http_date.hpp"

#include <cstdio>
#include <ctime>

namespace korvel::net {

std::string format_http_date(std::int64_t unix_seconds) {
  // Names written out rather than taken from strftime, whose %a and %b follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto seconds = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // 32 bytes hold the 29-character form plus its terminator for any four-digit year.
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string_view http_date_now() {
  // -1 marks that nothing has been formatted yet, so the first call formats.
  thread_local std::int64_t formatted_for = -1;
  thread_local std::string text;
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != formatted_for) {
    text = format_http_date(now.tv_sec);
    formatted_for = now.tv_sec;
  }
  return text;
}

}  // namespace korvel::net
