#include "support/digest.hpp"

#include <openssl/sha.h>

namespace korvel::support {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char v : digest) {
    out += hex[v >> 4];
    out += hex[v & 15];
  }
  return out;
}

}  // namespace korvel::support
