/*
 * Checks request input: account names, emails and passwords, and the base64 members of sync
 * bundles and sync keys, throwing support::Invalid with the message constants on any refusal. Code
 * points come from support::next_code_point and their properties from ICU. A bundle's ciphertext
 * is decoded a piece at a time straight into SHA-256, and the decoded size and digest are then
 * held against the limit and the claimed digest. lower_case_key lower-cases text under ICU's root
 * locale.
 */
#include "security/validators.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <openssl/evp.h>

#include <array>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/base64.hpp"
#include "support/digest.hpp"
#include "support/failure.hpp"
#include "support/text.hpp"

namespace korvel::security {
namespace {

// Messages for the client; refuse throws them as support::Invalid.
constexpr std::string_view bad_user_name = "用户名须为 2–20 位中文、字母、数字或下划线";
constexpr std::string_view bad_email = "邮箱格式不正确";
constexpr std::string_view bad_password = "密码须为 8–128 位";
constexpr std::string_view bad_format_version = "同步包版本不支持";
constexpr std::string_view bad_sha256 = "同步包 SHA-256 不一致";
constexpr std::string_view bad_kdf = "KDF 参数错误";

[[noreturn]] void refuse(std::string_view message) { throw support::Invalid(std::string(message)); }

// Calls f for each code point; a malformed sequence is passed as a negative value so that
// it counts as one character and matches no property.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  std::size_t at = 0;
  support::CodePoint cp{};
  while (support::next_code_point(text, at, cp)) f(cp.value);
}

// Underscore, any Alphabetic code point (CJK ideographs included) and the digit, letter-number and
// other-number categories; a malformed sequence never passes.
bool is_name_character(std::int32_t c) {
  if (c < 0) return false;
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Uses the Unicode White_Space property, so a non-ASCII space such as U+3000 counts as well.
bool has_white_space(std::string_view text) {
  bool found = false;
  for_each_code_point(text,
                      [&](std::int32_t c) { found = found || (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)); });
  return found;
}

// Longest base64 text that can still hold `max` bytes: 4 * ceil(max / 3) + 4, saturated.
std::uint64_t encoded_bound(std::uint64_t max) {
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t groups = max / 3 + (max % 3 != 0);
  if (groups > (top - 4) / 4) return top;
  return groups * 4 + 4;
}

std::string decode_b64_member(const nlohmann::json* member, std::string_view name, std::uint64_t min,
                              std::uint64_t max) {
  if (!member || !member->is_string()) throw support::Invalid("缺少 " + std::string(name));
  const auto& text = member->get_ref<const std::string&>();
  // Checked before decoding so that a huge member costs nothing.
  if (text.size() > encoded_bound(max)) throw support::Invalid(std::string(name) + " 超过限制");
  auto bytes = support::base64_decode(text);
  if (!bytes) throw support::Invalid(std::string(name) + " 不是 Base64");
  if (bytes->size() < min || bytes->size() > max) throw support::Invalid(std::string(name) + " 长度错误");
  return std::move(*bytes);
}

struct Decoded {
  std::uint64_t size = 0;
  std::string sha256;
};

// Strict standard base64 (as support::base64_decode reads it) decoded in pieces of whole groups
// straight into SHA-256; nullopt when the text is not base64. Only the last piece may end in
// padding.
std::optional<Decoded> decoded_size_and_sha256(std::string_view text) {
  // Standard base64 comes in whole 4-character groups, so a 5-character text is refused before any
  // decoding.
  if (text.size() % 4 != 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    throw support::Failure("SHA-256 is not available");
  }
  // Pieces small enough that the decoded bytes are still in the first-level cache when hashed.
  constexpr std::size_t piece = 4096;  // characters, a multiple of 4
  // 4096 characters decode to at most 3072 bytes, so each piece fits the buffer.
  std::array<char, piece / 4 * 3> bytes;
  Decoded out;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::string_view part = text.substr(at, piece);
    const bool last = at + part.size() == text.size();
    // Pieces are whole groups and each decodes alone, so '=' at the end of an earlier piece would
    // be padding in the middle of the text.
    if (!last && part.back() == '=') return std::nullopt;
    const auto n = support::base64_decode_to(part, bytes.data());
    if (!n) return std::nullopt;
    out.size += *n;
    if (EVP_DigestUpdate(digest.get(), bytes.data(), *n) != 1) throw support::Failure("SHA-256 failed");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_size = 0;
  if (EVP_DigestFinal_ex(digest.get(), md, &md_size) != 1) throw support::Failure("SHA-256 failed");
  out.sha256 = support::hex_lower(std::string_view(reinterpret_cast<const char*>(md), md_size));
  return out;
}

}  // namespace

void validate_user_name(std::string_view name) {
  std::size_t characters = 0;
  bool all_allowed = true;
  for_each_code_point(name, [&](std::int32_t c) {
    ++characters;
    all_allowed = all_allowed && is_name_character(c);
  });
  // Counts code points, not bytes: "ab" passes, "a" or 21 characters fail, and any malformed or
  // disallowed one refuses the name.
  if (characters < 2 || characters > 20 || !all_allowed) refuse(bad_user_name);
}

void validate_email(std::string_view email) {
  // An empty email passes without further checks.
  if (email.empty()) return;
  if (email.size() > 254 || has_white_space(email)) refuse(bad_email);
  auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) refuse(bad_email);
  auto domain = email.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.find('@') != std::string_view::npos) refuse(bad_email);
}

void validate_password(std::string_view password) {
  // 128 code points take at most 512 bytes in UTF-8, so this byte cap refuses nothing valid and
  // bounds the counting below.
  if (password.size() > 512) refuse(bad_password);
  auto characters = support::count_code_points(password);
  if (characters < 8 || characters > 128) refuse(bad_password);
}

std::string decode_b64_field(const nlohmann::json& value, std::string_view name, std::uint64_t min, std::uint64_t max) {
  const nlohmann::json* member = nullptr;
  if (value.is_object()) {
    auto it = value.find(name);
    if (it != value.end()) member = &*it;
  }
  return decode_b64_member(member, name, min, max);
}

std::uint64_t validate_bundle(const nlohmann::json& body, std::uint64_t limit) {
  BundleMembers members;
  if (body.is_object()) {
    auto member = [&](const char* name) -> const nlohmann::json* {
      auto it = body.find(name);
      return it == body.end() ? nullptr : &*it;
    };
    members.format_version = member("format_version");
    members.nonce = member("nonce");
    members.sha256 = member("sha256");
    // A ciphertext that is absent or not a string stays unset and is refused as missing.
    if (const nlohmann::json* ciphertext = member("ciphertext"); ciphertext && ciphertext->is_string()) {
      members.ciphertext = ciphertext->get_ref<const std::string&>();
    }
  }
  return validate_bundle(members, limit);
}

std::uint64_t validate_bundle(const BundleMembers& members, std::uint64_t limit) {
  const nlohmann::json* version = members.format_version;
  bool version_ok = false;
  // Integers 1 to 16 of either JSON integer kind; a float such as 1.0 or a string is refused.
  if (version && version->is_number_unsigned()) {
    auto v = version->get<std::uint64_t>();
    version_ok = v >= 1 && v <= 16;
  } else if (version && version->is_number_integer()) {
    auto v = version->get<std::int64_t>();
    version_ok = v >= 1 && v <= 16;
  }
  if (!version_ok) refuse(bad_format_version);

  decode_b64_member(members.nonce, "nonce", 12, 12);

  // The ciphertext is decoded a piece at a time into the digest: up to 50 MiB never held twice.
  if (!members.ciphertext) refuse("缺少 ciphertext");
  const std::string_view text = *members.ciphertext;
  if (text.size() > encoded_bound(limit)) refuse("ciphertext 超过限制");
  auto decoded = decoded_size_and_sha256(text);
  if (!decoded) refuse("ciphertext 不是 Base64");
  // An empty ciphertext passes the decoding but is refused here, as is one over the limit.
  if (decoded->size < 1 || decoded->size > limit) refuse("ciphertext 长度错误");

  // Lower-casing ASCII is enough: no other character lower-cases to a hexadecimal digit.
  std::string claimed;
  // A missing or non-string sha256 leaves claimed empty, which never equals a 64-digit hex digest.
  if (members.sha256 && members.sha256->is_string()) {
    claimed = support::ascii_lower(members.sha256->get_ref<const std::string&>());
  }
  if (claimed != decoded->sha256) refuse(bad_sha256);
  return decoded->size;
}

void validate_sync_key(const nlohmann::json& envelope) {
  decode_b64_field(envelope, "nonce", 12, 12);
  decode_b64_field(envelope, "wrapped_key", 32, 256);
  // Only reached with an object: decode_b64_field has already refused any other envelope as
  // missing its nonce.
  auto it = envelope.find("kdf");
  if (it == envelope.end() || !it->is_object()) refuse(bad_kdf);
  std::string compact;
  try {
    // dump throws on invalid UTF-8 inside a string; that becomes a refusal carrying the library's
    // message.
    compact = it->dump();
  } catch (const std::exception& e) {
    throw support::Invalid(e.what());
  }
  if (compact.size() > 2048) refuse(bad_kdf);
}

std::string lower_case_key(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the process locale, such as Turkish dotted-I
  // rules.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace korvel::security
