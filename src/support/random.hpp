#pragma once
// Secret randomness: session tokens, setup tokens, markers, salts and identifiers.
#include <string>

namespace korvel::support {

// Bytes from OpenSSL's per-thread DRBG, which seeds and reseeds itself from the operating
// system. Throws Failure if no secure randomness can be had; never returns predictable bytes.
std::string random_bytes(std::size_t count);

// 32 random bytes in URL-safe base64 without padding: 43 characters.
std::string random_token();

// A random UUID version 4, lower-case hyphenated (36 characters).
std::string new_uuid_v4();

}  // namespace korvel::support
