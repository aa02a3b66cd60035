#pragma once
// The Date field every response carries: an IMF-fixdate of the current second. Each thread keeps
// the text of the second it last formatted, so a busy server formats once a second per I/O
// thread instead of once per response.
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::net {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the current second; valid until the calling thread's
// next call.
std::string_view http_date_now();

// The same form for a given Unix second.
std::string format_http_date(std::int64_t unix_seconds);

}  // namespace korvel::net
