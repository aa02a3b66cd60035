/*
 * Turns OpenSSL random bytes into raw bytes, a token or a UUID, each built on random_bytes.
 */
#include "support/random.hpp"

#include <openssl/rand.h>

#include "support/base64.hpp"
#include "support/failure.hpp"
#include "support/text.hpp"

namespace korvel::support {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw Failure("secure random source unavailable");
  }
  return out;
}

std::string random_token() { return base64url_encode(random_bytes(32)); }

std::string new_uuid_v4() {
  std::string b = random_bytes(16);
  // Version nibble 4 here; byte 8 below gets the variant bits 10.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string out = hex_lower(b);
  // Each position counts the hyphens already inserted, so 32 hex digits become 36 characters.
  for (std::size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
  return out;
}

}  // namespace korvel::support
