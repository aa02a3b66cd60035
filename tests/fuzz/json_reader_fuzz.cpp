// The strict JSON reader over arbitrary bytes: it either refuses with a JsonError or gives a value
// that reads back the same once written out, and a value passed over is refused exactly as the
// same value read whole (with or without the depth count for passed-over values).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/json_reader.hpp"

namespace {

using korvel::support::JsonError;
using korvel::support::JsonOptions;
using korvel::support::JsonReader;

std::string read_outcome(std::string_view text, JsonOptions options, nlohmann::json* value) {
  try {
    *value = korvel::support::parse_json_strict(text, options);
    return "accepted";
  } catch (const JsonError& e) {
    return e.message();
  }
}

std::string skip_outcome(std::string_view text, JsonOptions options) {
  try {
    JsonReader reader(text, options);
    reader.skip_value();
    reader.finish();
    return "accepted";
  } catch (const JsonError& e) {
    return e.message();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small depth limit as well as the default, so that the limit is reached often.
  for (JsonOptions options : {JsonOptions{}, JsonOptions{.max_depth = 3, .refuse_duplicate_keys = false}}) {
    nlohmann::json value;
    std::string read = read_outcome(text, options, &value);
    if (skip_outcome(text, options) != read) std::abort();
    // Passed over without the depth count: the same outcome wherever the depth is not what
    // refused the value.
    if (!options.refuse_duplicate_keys && read.find("recursion limit exceeded") == std::string::npos) {
      JsonOptions unbounded = options;
      unbounded.free_skips = true;
      if (skip_outcome(text, unbounded) != read) std::abort();
    }
    if (read != "accepted") continue;
    nlohmann::json again;
    if (read_outcome(value.dump(), {.refuse_duplicate_keys = false}, &again) != "accepted") std::abort();
    if (again != value) std::abort();
  }
  return 0;
}
