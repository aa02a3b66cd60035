#pragma once
// Stored passwords: Argon2id PHC strings. New hashes always use the fixed parameters below;
// verification reads every parameter from the stored string, so older hashes keep working.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace korvel::security {

// Checks the password policy (support::Invalid when refused), then hashes on the blocking
// pool; a failure of the hashing itself is a plain Failure.
boost::asio::awaitable<std::string> hash_password(std::string password);

// True only when `candidate` matches `stored`; any malformed stored text or failure is false.
// Runs on the blocking pool. No password policy applies to the candidate. A stored hash past
// the cost bounds is false as well, and leaves a warning line naming `account` when given.
boost::asio::awaitable<bool> verify_password(std::string stored, std::string candidate, std::string account = {});

// Whether verifying against `stored` stays within the cost it may take: an Argon2 hash naming
// more than four times the memory, passes or lanes of new hashes does not. Text that is no
// Argon2 hash never verifies and costs nothing, so it passes.
bool within_cost_bounds(std::string_view stored);

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" (97 characters) with a fresh 16-byte salt.
// Applies no policy; throws Failure when randomness or the hash function fails.
std::string hash_password_blocking(const std::string& password);

// The blocking body of verify_password; never throws. A hash past the cost bounds is not
// computed: the candidate is hashed once at the cost of new hashes instead, so that it takes as
// long as a wrong password.
bool verify_password_blocking(const std::string& stored, const std::string& candidate) noexcept;

}  // namespace korvel::security
