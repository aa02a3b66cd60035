#include "security/passwords.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

constexpr std::size_t min_stored_hash = 10;
constexpr std::size_t max_stored_hash = 64;

struct PhcString {
  argon2_type type;
  std::uint32_t version;
  std::uint32_t memory;
  std::uint32_t passes;
  std::uint32_t lanes;
  std::string salt;
  std::string hash;
};

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Plain decimal as the PHC format writes it: digits only, no sign, no leading zero.
std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_named(std::string_view text, std::string_view name) {
  if (text.size() <= name.size() + 1 || text.substr(0, name.size()) != name || text[name.size()] != '=') {
    return std::nullopt;
  }
  return parse_decimal(text.substr(name.size() + 1));
}

std::optional<argon2_type> parse_algorithm(std::string_view name) {
  if (name == "argon2id") return Argon2_id;
  if (name == "argon2i") return Argon2_i;
  if (name == "argon2d") return Argon2_d;
  return std::nullopt;
}

// Reads "$<alg>[$v=<n>]$m=<n>,t=<n>,p=<n>$<salt>$<hash>" ourselves: the library's own decoder
// takes a string without "v=" as the old version, where such strings mean the current one.
std::optional<PhcString> parse_phc(std::string_view text) {
  if (text.empty() || text[0] != '$') return std::nullopt;
  auto fields = split(text.substr(1), '$');
  if (fields.size() != 4 && fields.size() != 5) return std::nullopt;

  PhcString phc{};
  auto type = parse_algorithm(fields[0]);
  if (!type) return std::nullopt;
  phc.type = *type;

  std::size_t next = 1;
  phc.version = ARGON2_VERSION_13;
  if (fields.size() == 5) {
    auto version = parse_named(fields[next++], "v");
    if (!version || (*version != ARGON2_VERSION_13 && *version != ARGON2_VERSION_10)) return std::nullopt;
    phc.version = *version;
  }

  auto params = split(fields[next++], ',');
  if (params.size() != 3) return std::nullopt;
  auto m = parse_named(params[0], "m");
  auto t = parse_named(params[1], "t");
  auto p = parse_named(params[2], "p");
  if (!m || !t || !p) return std::nullopt;
  phc.memory = *m;
  phc.passes = *t;
  phc.lanes = *p;

  auto salt = support::base64_decode_nopad(fields[next++]);
  auto hash = support::base64_decode_nopad(fields[next]);
  if (!salt || !hash) return std::nullopt;
  if (hash->size() < min_stored_hash || hash->size() > max_stored_hash) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  return phc;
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
                         phc->salt.size(), computed.data(), computed.size(), nullptr, 0, phc->type, phc->version);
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
