#pragma once
#include <cstdint>
#include <string>

namespace korvel::support {

// Wall-clock time in whole Unix seconds; the fraction is dropped.
std::int64_t now_unix();

// UTC text such as 1970-01-01T00:00:00+00:00. Years outside -262143..262142 fall back to time 0.
std::string unix_to_rfc3339(std::int64_t seconds);

}  // namespace korvel::support
