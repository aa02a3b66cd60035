#pragma once
// The form in which the service stores a bundle body:
//   {"ciphertext":"…","format_version":n,"nonce":"…","sha256":"…"}
// compact, the four members in byte order, each string of printable ASCII (0x20..0x7e) without
// escapes, n an unsigned integer without leading zeros. In that form a body is read in one
// cheap pass, and its member texts are what a JSON writer would put out for the values they
// hold. Any other text is still a body, read by the general JSON reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::domain {

// Stored format versions are 1..16; 18 digits keep every value of the form exact in signed and
// unsigned 64 bits, so its digit text is the number a JSON reader gives.
inline constexpr std::size_t max_version_digits = 18;

// The members of a body in the stored form, each as its JSON text inside the body: the strings
// with their quotes, the version as its digits.
struct StoredBody {
  std::string_view ciphertext;
  std::string_view format_version;
  std::string_view nonce;
  std::string_view sha256;
  // The value of format_version.
  std::uint64_t version = 0;
};

// The members of `body` when it is in exactly the stored form; nothing otherwise.
std::optional<StoredBody> read_stored_body(std::string_view body);

// A body in the stored form, of its members' compact JSON texts. When `ciphertext` lies inside
// `buffer` (an upload's own text, up to 70 MB) and the body fits its capacity, the body is made
// in that buffer: the ciphertext moves to the front and the rest is written after it, so no
// second buffer of that size is taken. Otherwise it is written into a new one.
std::string write_stored_body(std::string&& buffer, std::string_view ciphertext, std::string_view format_version,
                              std::string_view nonce, std::string_view sha256);

// The text between the quotes of a string member.
inline std::string_view string_value(std::string_view json_string) {
  return json_string.substr(1, json_string.size() - 2);
}

}  // namespace korvel::domain
