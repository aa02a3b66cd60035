/*
 * Reads the wall clock as whole Unix seconds and formats Unix seconds as UTC RFC 3339 text.
 * unix_to_rfc3339 floor-divides the seconds into days and a time of day, has civil_from_days turn
 * the days into a year, month and day, and prints them with a "+00:00" offset. Seconds outside the
 * supported span are formatted as time 0.
 */
#include "support/clock.hpp"

#include <chrono>
#include <cstdio>

namespace korvel::support {

std::int64_t now_unix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // Floor division, so that negative day counts fall into the preceding era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // Months are counted from March, so the leap day ends the year; mp 10 and 11 are January and
  // February, which belong to the next civil year.
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

constexpr std::int64_t min_seconds = -8334601228800;
constexpr std::int64_t max_seconds = 8210266876799;

}  // namespace

std::string unix_to_rfc3339(std::int64_t seconds) {
  if (seconds < min_seconds || seconds > max_seconds) seconds = 0;
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // For -1 second, C++ truncation gives days 0 and rem -1; this turns it into day -1 at 86399
  // seconds, which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  char year[32];
  if (c.year >= 0 && c.year <= 9999) {
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(c.year));
  } else {
    // The explicit sign with at least four digits gives text such as "-0001" or "+10000".
    std::snprintf(year, sizeof year, "%+05lld", static_cast<long long>(c.year));
  }
  char out[96];
  std::snprintf(out, sizeof out, "%s-%02u-%02uT%02lld:%02lld:%02lld+00:00", year, c.month, c.day,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return out;
}

}  // namespace korvel::support
