// The Date field's text: IMF-fixdate, two-digit day, English names whatever the locale.
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>

#include "net/http_date.hpp"

namespace korvel::net {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1797551999, "Thu, 17 Dec 2026 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_http_date(c.seconds), c.text) << c.seconds;
}

TEST(HttpDate, NowIsTheCurrentSecond) {
  const std::int64_t before = std::time(nullptr);
  const std::string now(http_date_now());
  const std::int64_t after = std::time(nullptr);
  EXPECT_TRUE(now == format_http_date(before) || now == format_http_date(after)) << now;
  EXPECT_EQ(now.size(), 29u);
}

}  // namespace
}  // namespace korvel::net
