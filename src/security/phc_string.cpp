/*
 * Reads PHC strings in two stages. read_phc_parts splits the text on '$' and checks each field
 * against the grammar only, returning views into the text. parse_phc then demands the Argon2 shape
 * of those parts, decoding the decimals and the unpadded base64 salt and hash. split and the
 * character predicates serve both stages.
 */
#include "security/phc_string.hpp"

#include <charconv>
#include <vector>

#include "support/base64.hpp"

namespace korvel::security {
namespace {

// Decoded hash lengths parse_phc accepts, inclusive.
constexpr std::size_t min_stored_hash = 10;
constexpr std::size_t max_stored_hash = 64;
// Argon2 version numbers; the text writes them in decimal, so "v=19" is 0x13 and "v=16" is 0x10.
constexpr std::uint32_t version_10 = 0x10;
constexpr std::uint32_t version_13 = 0x13;

// Keeps empty pieces and always returns at least one: "a$$b" gives "a", "", "b", and "" gives one
// empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// An empty string fails, so every field checked with it must be non-empty; "m=" is refused.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool digit_char(char c) { return c >= '0' && c <= '9'; }
bool b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
bool value_char(char c) { return b64_char(c) || c == '.' || c == '-'; }
bool is_id(std::string_view s) { return s.size() <= 32 && all_of(s, id_char); }

// Each comma piece must be name=value split at its first '='; as values may not hold '=', "a=b=c"
// fails. Names may repeat and keep their order.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> read_parameters(std::string_view s) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const std::string_view pair : split(s, ',')) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = pair.substr(eq + 1);
    if (!is_id(name) || !all_of(value, value_char)) return std::nullopt;
    out.emplace_back(name, value);
  }
  return out;
}

// Plain decimal as the PHC format writes it: digits only, no sign, no leading zero.
std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  // "0" passes and "07" fails; from_chars refuses a sign and anything above 4294967295.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<PhcString::Algorithm> parse_algorithm(std::string_view name) {
  if (name == "argon2id") return PhcString::Algorithm::argon2id;
  if (name == "argon2i") return PhcString::Algorithm::argon2i;
  if (name == "argon2d") return PhcString::Algorithm::argon2d;
  return std::nullopt;
}

}  // namespace

std::optional<PhcParts> read_phc_parts(std::string_view text) {
  if (!text.starts_with('$')) return std::nullopt;
  const std::vector<std::string_view> fields = split(text.substr(1), '$');
  PhcParts parts;
  parts.id = fields[0];
  if (!is_id(parts.id)) return std::nullopt;
  std::size_t i = 1;
  // The version is known by its "v=" prefix and the parameter list by any '='; salt and hash, of
  // the base64 alphabet, can hold neither, so each field's role is plain.
  if (i < fields.size() && fields[i].starts_with("v=")) {
    if (!all_of(fields[i].substr(2), digit_char)) return std::nullopt;
    parts.version = fields[i++].substr(2);
  }
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    auto parameters = read_parameters(fields[i++]);
    if (!parameters) return std::nullopt;
    parts.parameters = std::move(*parameters);
  }
  // Salt, then hash: a hash is read only after a salt, and any field left over makes the text
  // invalid.
  for (std::optional<std::string_view>* piece : {&parts.salt, &parts.hash}) {
    if (i == fields.size()) break;
    if (!all_of(fields[i], b64_char)) return std::nullopt;
    *piece = fields[i++];
  }
  if (i != fields.size()) return std::nullopt;
  return parts;
}

std::optional<PhcString> parse_phc(std::string_view text) {
  const std::optional<PhcParts> parts = read_phc_parts(text);
  // A hash implies a salt before it, so the salt is read below without a check.
  if (!parts || !parts->hash) return std::nullopt;

  PhcString phc{};
  auto algorithm = parse_algorithm(parts->id);
  if (!algorithm) return std::nullopt;
  phc.algorithm = *algorithm;

  phc.version = version_13;
  if (parts->version) {
    auto version = parse_decimal(*parts->version);
    if (!version || (*version != version_13 && *version != version_10)) return std::nullopt;
    phc.version = *version;
  }

  const auto& params = parts->parameters;
  // Exactly m, t and p in that order; "t=2,m=19456,p=1" or an extra parameter is refused.
  if (params.size() != 3 || params[0].first != "m" || params[1].first != "t" || params[2].first != "p") {
    return std::nullopt;
  }
  auto m = parse_decimal(params[0].second);
  auto t = parse_decimal(params[1].second);
  auto p = parse_decimal(params[2].second);
  if (!m || !t || !p) return std::nullopt;
  phc.memory = *m;
  phc.passes = *t;
  phc.lanes = *p;

  auto salt = support::base64_decode_nopad(*parts->salt);
  auto hash = support::base64_decode_nopad(*parts->hash);
  if (!salt || !hash) return std::nullopt;
  if (hash->size() < min_stored_hash || hash->size() > max_stored_hash) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  return phc;
}

}  // namespace korvel::security
