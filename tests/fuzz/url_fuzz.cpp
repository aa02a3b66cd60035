// The URL parser over arbitrary bytes: it either refuses with a Failure or gives a URL whose
// serialisation parses to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/failure.hpp"
#include "support/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  korvel::support::Url url;
  try {
    url = korvel::support::parse_url(input);
  } catch (const korvel::support::Failure&) {
    return 0;
  }
  const std::string href = url.href();
  (void)url.origin();
  try {
    if (korvel::support::parse_url(href).href() != href) std::abort();
  } catch (const korvel::support::Failure&) {
    std::abort();
  }
  url.set_scheme("https");
  (void)url.href();
  return 0;
}
