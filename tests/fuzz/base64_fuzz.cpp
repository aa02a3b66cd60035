// The strict base64 decoders over arbitrary bytes: whatever one accepts is the one spelling its
// encoder writes for those bytes, and every encoding decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/base64.hpp"

namespace b64 = korvel::support;

namespace {

using Decoder = std::optional<std::string> (*)(std::string_view);
using Encoder = std::string (*)(std::string_view);

void check_pair(std::string_view input, Decoder decode, Encoder encode) {
  if (auto bytes = decode(input)) {
    if (encode(*bytes) != input) std::abort();
  }
  auto back = decode(encode(input));
  if (!back || *back != input) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_pair(input, b64::base64_decode, b64::base64_encode);
  check_pair(input, b64::base64_decode_nopad, b64::base64_encode_nopad);
  check_pair(input, b64::base64url_decode, b64::base64url_encode);
  return 0;
}
