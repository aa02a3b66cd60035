#pragma once
// Rules for account and sync input. Each validator leaves its input unchanged and throws
// support::Invalid, whose message is the fixed text the API answers with status 400.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::security {

// 2 to 20 characters, each Alphabetic, a number (Nd, Nl, No) or "_".
void validate_user_name(std::string_view name);
// Empty (no address), or at most 254 bytes, no white space, "local@domain" with a "." in domain.
void validate_email(std::string_view email);
// At most 512 bytes and 8 to 128 characters.
void validate_password(std::string_view password);

// Checks an upload envelope; returns the decoded ciphertext size. `limit` bounds that size.
std::uint64_t validate_bundle(const nlohmann::json& body, std::uint64_t limit);

// The envelope members that validate_bundle reads, each null when absent. The ciphertext is
// its text when the member is a string (nullopt otherwise), so that a large one can be checked
// where it lies, without a copy.
struct BundleMembers {
  const nlohmann::json* format_version = nullptr;
  const nlohmann::json* nonce = nullptr;
  std::optional<std::string_view> ciphertext;
  const nlohmann::json* sha256 = nullptr;
};
// validate_bundle over members found by the caller: the same checks, order and texts.
std::uint64_t validate_bundle(const BundleMembers& members, std::uint64_t limit);
// Checks a wrapped sync-key envelope.
void validate_sync_key(const nlohmann::json& envelope);

// The member `name` of `value` as strict standard base64 decoding to min..max bytes.
std::string decode_b64_field(const nlohmann::json& value, std::string_view name, std::uint64_t min, std::uint64_t max);

// Full Unicode lower-casing, independent of the process locale: the form user names and
// e-mail addresses are looked up by.
std::string lower_case_key(std::string_view text);

}  // namespace korvel::security
