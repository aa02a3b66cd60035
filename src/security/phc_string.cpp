#include "security/phc_string.hpp"

#include <charconv>
#include <vector>

#include "support/base64.hpp"

namespace korvel::security {
namespace {

constexpr std::size_t min_stored_hash = 10;
constexpr std::size_t max_stored_hash = 64;
constexpr std::uint32_t version_10 = 0x10;
constexpr std::uint32_t version_13 = 0x13;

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

std::optional<PhcString::Algorithm> parse_algorithm(std::string_view name) {
  if (name == "argon2id") return PhcString::Algorithm::argon2id;
  if (name == "argon2i") return PhcString::Algorithm::argon2i;
  if (name == "argon2d") return PhcString::Algorithm::argon2d;
  return std::nullopt;
}

}  // namespace

std::optional<PhcString> parse_phc(std::string_view text) {
  if (text.empty() || text[0] != '$') return std::nullopt;
  auto fields = split(text.substr(1), '$');
  if (fields.size() != 4 && fields.size() != 5) return std::nullopt;

  PhcString phc{};
  auto algorithm = parse_algorithm(fields[0]);
  if (!algorithm) return std::nullopt;
  phc.algorithm = *algorithm;

  std::size_t next = 1;
  phc.version = version_13;
  if (fields.size() == 5) {
    auto version = parse_named(fields[next++], "v");
    if (!version || (*version != version_13 && *version != version_10)) return std::nullopt;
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

}  // namespace korvel::security
