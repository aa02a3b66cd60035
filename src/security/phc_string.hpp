#pragma once
// The PHC string format, "$<id>[$v=<version>][$<name>=<value>,...][$<salt>[$<hash>]]", as its
// grammar alone reads it, and within it the stored form of an Argon2 hash, "$<alg>[$v=<n>]$m=<n>,t=<n>,p=<n>$<salt>$<hash>", read
// without the hash library: its own decoder takes a string without "v=" as the old version,
// where such strings mean the current one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::security {

// The parts of a PHC string as the grammar reads them: an id of 1 to 32 characters of a-z, 0-9
// and "-"; a decimal version; name=value parameters (names like ids, values of the base64
// alphabet and "." and "-"); a salt and, only after one, a hash of the base64 alphabet. Each
// part but the id may be absent; the views point into the text.
struct PhcParts {
  std::string_view id;
  std::optional<std::string_view> version;
  std::vector<std::pair<std::string_view, std::string_view>> parameters;
  std::optional<std::string_view> salt;
  std::optional<std::string_view> hash;
};

// nullopt for a text outside that grammar. Nothing of the algorithm, its parameters or the hash
// is tested.
std::optional<PhcParts> read_phc_parts(std::string_view text);

struct PhcString {
  enum class Algorithm { argon2d, argon2i, argon2id };
  Algorithm algorithm;
  std::uint32_t version;  // 0x13 when the text names none
  std::uint32_t memory;   // KiB
  std::uint32_t passes;
  std::uint32_t lanes;
  std::string salt;  // decoded bytes
  std::string hash;  // decoded bytes, 10 to 64 of them
};

// nullopt for anything but that exact shape: plain decimals without sign or leading zero,
// unpadded canonical base64, versions 0x10 and 0x13 only. Parameters the hash function refuses
// (a zero pass count, too little memory) are left to it.
std::optional<PhcString> parse_phc(std::string_view text);

}  // namespace korvel::security
