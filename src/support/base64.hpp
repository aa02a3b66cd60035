#pragma once
// Strict base64 (RFC 4648). Decoders refuse anything but the one canonical spelling of the
// bytes, because the stored envelopes are compared and hashed by their text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::support {

// The length of the padded base64 text of `bytes` bytes.
constexpr std::uint64_t base64_length(std::uint64_t bytes) { return 4 * ((bytes + 2) / 3); }

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet without padding (PHC strings).
std::string base64_encode_nopad(std::string_view bytes);
// URL-safe alphabet without padding (tokens).
std::string base64url_encode(std::string_view bytes);

// Standard alphabet, canonical padding, zero unused bits, no whitespace.
std::optional<std::string> base64_decode(std::string_view text);
// The same, into `out`, which has room for text.size() / 4 * 3 bytes; the number of bytes.
std::optional<std::size_t> base64_decode_to(std::string_view text, char* out);
// Standard alphabet, no padding, zero unused bits.
std::optional<std::string> base64_decode_nopad(std::string_view text);
// URL-safe alphabet, no padding, zero unused bits.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace korvel::support
