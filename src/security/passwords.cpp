#include "security/passwords.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <string_view>

#include "security/phc_string.hpp"
#include "security/validators.hpp"
#include "support/base64.hpp"
#include "support/blocking.hpp"
#include "support/failure.hpp"
#include "support/random.hpp"

namespace korvel::security {
namespace {

constexpr std::uint32_t passes = 2;
constexpr std::uint32_t memory_kib = 19456;
constexpr std::uint32_t lanes = 1;
constexpr std::size_t salt_bytes = 16;
constexpr std::size_t hash_bytes = 32;
constexpr std::string_view new_hash_prefix = "$argon2id$v=19$m=19456,t=2,p=1$";

argon2_type library_type(PhcString::Algorithm algorithm) {
  switch (algorithm) {
    case PhcString::Algorithm::argon2d: return Argon2_d;
    case PhcString::Algorithm::argon2i: return Argon2_i;
    case PhcString::Algorithm::argon2id: break;
  }
  return Argon2_id;
}

}  // namespace

std::string hash_password_blocking(const std::string& password) {
  std::string salt = support::random_bytes(salt_bytes);
  std::string hash(hash_bytes, '\0');
  int rc = argon2id_hash_raw(passes, memory_kib, lanes, password.data(), password.size(), salt.data(), salt.size(),
                             hash.data(), hash.size());
  if (rc != ARGON2_OK) throw support::Failure(argon2_error_message(rc)).context("password hashing failed");
  std::string out(new_hash_prefix);
  out += support::base64_encode_nopad(salt);
  out += '$';
  out += support::base64_encode_nopad(hash);
  return out;
}

bool verify_password_blocking(const std::string& stored, const std::string& candidate) noexcept {
  try {
    auto phc = parse_phc(stored);
    if (!phc) return false;
    std::string computed(phc->hash.size(), '\0');
    int rc = argon2_hash(phc->passes, phc->memory, phc->lanes, candidate.data(), candidate.size(), phc->salt.data(),
                         phc->salt.size(), computed.data(), computed.size(), nullptr, 0, library_type(phc->algorithm),
                         phc->version);
    if (rc != ARGON2_OK) return false;
    return CRYPTO_memcmp(computed.data(), phc->hash.data(), computed.size()) == 0;
  } catch (...) {
    return false;
  }
}

boost::asio::awaitable<std::string> hash_password(std::string password) {
  validate_password(password);
  try {
    auto work = [pw = std::move(password)] { return hash_password_blocking(pw); };
    co_return co_await support::run_blocking(std::move(work));
  } catch (const support::Failure&) {
    throw;
  } catch (const std::exception& e) {
    throw support::Failure(e.what()).context("password hashing failed");
  }
}

boost::asio::awaitable<bool> verify_password(std::string stored, std::string candidate) {
  try {
    auto work = [s = std::move(stored), c = std::move(candidate)] { return verify_password_blocking(s, c); };
    co_return co_await support::run_blocking(std::move(work));
  } catch (...) {
    co_return false;
  }
}

}  // namespace korvel::security
