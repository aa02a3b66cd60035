/*
 * Hashes a byte string with OpenSSL's one-shot SHA256 and returns the 32-byte digest as lower-case
 * hex through hex_lower.
 */
#include "support/digest.hpp"

#include <openssl/sha.h>

#include "support/text.hpp"

namespace korvel::support {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace korvel::support
