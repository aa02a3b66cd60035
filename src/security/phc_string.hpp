#pragma once
// The stored form of an Argon2 hash, "$<alg>[$v=<n>]$m=<n>,t=<n>,p=<n>$<salt>$<hash>", read
// without the hash library: its own decoder takes a string without "v=" as the old version,
// where such strings mean the current one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::security {

struct PhcString {
  enum class Algorithm { argon2d, argon2i, argon2id };
  Algorithm algorithm;
  std::uint32_t version;  // 0x13 when the text names none
  std::uint32_t memory;   // KiB
  std::uint32_t passes;
  std::uint32_t lanes;
  std::string salt;       // decoded bytes
  std::string hash;       // decoded bytes, 10 to 64 of them
};

// nullopt for anything but that exact shape: plain decimals without sign or leading zero,
// unpadded canonical base64, versions 0x10 and 0x13 only. Parameters the hash function refuses
// (a zero pass count, too little memory) are left to it.
std::optional<PhcString> parse_phc(std::string_view text);

}  // namespace korvel::security
