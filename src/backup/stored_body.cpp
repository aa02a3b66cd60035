// The bundle body in the form the service stores it, read without the general JSON reader.
#include "backup/stored_body.hpp"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

namespace korvel::backup {
namespace {

bool plain_char(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Whether any of the eight bytes of `w` is a quotation mark, a backslash, below 0x20 or above 0x7f.
bool has_special_byte(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  return ((w & highs) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs)) != 0;
}

bool take_literal(std::string_view s, std::size_t& at, std::string_view literal) {
  if (s.substr(at, literal.size()) != literal) return false;
  at += literal.size();
  return true;
}

// A JSON string at `at` made of printable ASCII without escapes, or nothing.
std::optional<std::string_view> take_plain_string(std::string_view s, std::size_t& at) {
  if (at >= s.size() || s[at] != '"') return std::nullopt;
  const std::size_t begin = at + 1;
  std::size_t i = begin;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (has_special_byte(word)) break;
    i += 8;
  }
  while (i < s.size() && plain_char(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size() || s[i] != '"') return std::nullopt;
  at = i + 1;
  return s.substr(begin, i - begin);
}

}  // namespace

std::optional<nlohmann::json> read_stored_body(std::string_view s) {
  std::size_t at = 0;
  if (!take_literal(s, at, "{\"ciphertext\":")) return std::nullopt;
  const auto ciphertext = take_plain_string(s, at);
  if (!ciphertext || !take_literal(s, at, ",\"format_version\":")) return std::nullopt;
  const std::size_t digits = at;
  std::uint64_t version = 0;
  while (at < s.size() && at - digits < 9 && s[at] >= '0' && s[at] <= '9') version = version * 10 + (s[at++] - '0');
  if (at == digits || (s[digits] == '0' && at - digits > 1)) return std::nullopt;
  if (!take_literal(s, at, ",\"nonce\":")) return std::nullopt;
  const auto nonce = take_plain_string(s, at);
  if (!nonce || !take_literal(s, at, ",\"sha256\":")) return std::nullopt;
  const auto sha256 = take_plain_string(s, at);
  if (!sha256 || !take_literal(s, at, "}") || at != s.size()) return std::nullopt;
  nlohmann::json body = nlohmann::json::object();
  body["ciphertext"] = std::string(*ciphertext);
  body["format_version"] = version;
  body["nonce"] = std::string(*nonce);
  body["sha256"] = std::string(*sha256);
  return body;
}

}  // namespace korvel::backup
