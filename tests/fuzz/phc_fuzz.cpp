// The stored-password parser over arbitrary bytes: whatever it accepts writes back as the same
// text (with the version the text named or implied), its hash length stays in bounds, and the
// PHC grammar that restores hold hashes to takes it too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "security/phc_string.hpp"
#include "support/base64.hpp"

namespace {

using korvel::security::PhcString;

std::string write_phc(const PhcString& phc, bool with_version) {
  std::string out = "$";
  switch (phc.algorithm) {
    case PhcString::Algorithm::argon2d:
      out += "argon2d";
      break;
    case PhcString::Algorithm::argon2i:
      out += "argon2i";
      break;
    case PhcString::Algorithm::argon2id:
      out += "argon2id";
      break;
  }
  if (with_version) out += "$v=" + std::to_string(phc.version);
  out += "$m=" + std::to_string(phc.memory) + ",t=" + std::to_string(phc.passes) + ",p=" + std::to_string(phc.lanes);
  out += "$" + korvel::support::base64_encode_nopad(phc.salt);
  out += "$" + korvel::support::base64_encode_nopad(phc.hash);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool grammar = korvel::security::read_phc_parts(input).has_value();
  auto phc = korvel::security::parse_phc(input);
  if (!phc) return 0;
  if (!grammar) std::abort();
  if (phc->hash.size() < 10 || phc->hash.size() > 64) std::abort();
  if (phc->version != 0x10 && phc->version != 0x13) std::abort();
  if (write_phc(*phc, true) != input && write_phc(*phc, false) != input) std::abort();
  return 0;
}
