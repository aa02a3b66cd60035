#pragma once
// Stored passwords: Argon2id PHC strings. New hashes always use the fixed parameters below;
// verification reads every parameter from the stored string, so older hashes keep working.
#include <boost/asio/awaitable.hpp>
#include <string>

namespace korvel::security {

// Checks the password policy (support::Invalid when refused), then hashes on the blocking
// pool; a failure of the hashing itself is a plain Failure.
boost::asio::awaitable<std::string> hash_password(std::string password);

// True only when `candidate` matches `stored`; any malformed stored text or failure is false.
// Runs on the blocking pool. No password policy applies to the candidate.
boost::asio::awaitable<bool> verify_password(std::string stored, std::string candidate);

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" (97 characters) with a fresh 16-byte salt.
// Applies no policy; throws Failure when randomness or the hash function fails.
std::string hash_password_blocking(const std::string& password);

// The blocking body of verify_password; never throws.
bool verify_password_blocking(const std::string& stored, const std::string& candidate) noexcept;

}  // namespace korvel::security
