#include "support/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace korvel::support {
namespace {

constexpr char standard_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve(base64_length(bytes.size()));
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Per alphabet, four tables from a character to its six bits already placed where they land in
// the three bytes of its group (little-endian in a 32-bit word); a character outside the
// alphabet sets bit 24. A group then decodes with four lookups and three ORs.
struct Tables {
  std::array<std::array<std::uint32_t, 256>, 4> at;
};

constexpr std::uint32_t invalid = 0x01000000;

constexpr Tables make_tables(const char* alphabet) {
  Tables t{};
  for (auto& table : t.at) {
    for (auto& v : table) v = invalid;
  }
  for (std::uint32_t i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    t.at[0][c] = i << 2;
    t.at[1][c] = i >> 4 | (i & 0xf) << 12;
    t.at[2][c] = (i >> 2) << 8 | (i & 0x3) << 22;
    t.at[3][c] = i << 16;
  }
  return t;
}

constexpr Tables standard_tables = make_tables(standard_alphabet);
constexpr Tables url_tables = make_tables(url_alphabet);

std::uint32_t group_bits(const unsigned char* in, const Tables& t) {
  return t.at[0][in[0]] | t.at[1][in[1]] | t.at[2][in[2]] | t.at[3][in[3]];
}

// The value of one character, or -1.
std::int32_t value_of(unsigned char c, const Tables& t) {
  const std::uint32_t v = t.at[3][c];
  return v & invalid ? -1 : static_cast<std::int32_t>(v >> 16);
}

// Decodes unpadded text into `out` (room for text.size() / 4 * 3 + 2 bytes); a final group of 2
// or 3 characters must leave its unused bits zero. Returns the number of bytes.
std::optional<std::size_t> decode_unpadded_to(std::string_view text, const Tables& t, char* out) {
  if (text.size() % 4 == 1) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  char* to = out;
  std::uint32_t seen = 0;
  // Four bytes stored per group, the fourth overwritten by the next one; the last whole group
  // (every group on a big-endian machine) stores its three alone, so nothing is written past
  // the decoded bytes.
  std::size_t g = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; g + 1 < groups; ++g) {
      const std::uint32_t bits = group_bits(in + 4 * g, t);
      seen |= bits;
      std::memcpy(to, &bits, 4);
      to += 3;
    }
  }
  for (; g < groups; ++g) {
    const std::uint32_t bits = group_bits(in + 4 * g, t);
    seen |= bits;
    to[0] = static_cast<char>(bits & 0xff);
    to[1] = static_cast<char>(bits >> 8 & 0xff);
    to[2] = static_cast<char>(bits >> 16 & 0xff);
    to += 3;
  }
  if (seen & invalid) return std::nullopt;
  const std::size_t whole = groups * 4;
  const std::size_t rest = text.size() - whole;
  if (rest == 2) {
    const std::int32_t a = value_of(in[whole], t), b = value_of(in[whole + 1], t);
    if ((a | b) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>(a << 6 | b);
    if (v & 0xf) return std::nullopt;
    *to++ = static_cast<char>(v >> 4 & 0xff);
  } else if (rest == 3) {
    const std::int32_t a = value_of(in[whole], t), b = value_of(in[whole + 1], t), c = value_of(in[whole + 2], t);
    if ((a | b | c) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>(a << 12 | b << 6 | c);
    if (v & 0x3) return std::nullopt;
    *to++ = static_cast<char>(v >> 10 & 0xff);
    *to++ = static_cast<char>(v >> 2 & 0xff);
  }
  return static_cast<std::size_t>(to - out);
}

std::optional<std::string> decode_unpadded(std::string_view text, const Tables& t) {
  std::string out(text.size() / 4 * 3 + 2, '\0');
  const auto n = decode_unpadded_to(text, t, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

// The text without its padding, when the padding is where canonical base64 puts it.
std::optional<std::string_view> unpadded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return text.substr(0, text.size() - pad);
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, standard_alphabet, true); }
std::string base64_encode_nopad(std::string_view bytes) { return encode(bytes, standard_alphabet, false); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, url_alphabet, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  const auto bare = unpadded(text);
  if (!bare) return std::nullopt;
  return decode_unpadded(*bare, standard_tables);
}

std::optional<std::size_t> base64_decode_to(std::string_view text, char* out) {
  const auto bare = unpadded(text);
  if (!bare) return std::nullopt;
  return decode_unpadded_to(*bare, standard_tables, out);
}

std::optional<std::string> base64_decode_nopad(std::string_view text) { return decode_unpadded(text, standard_tables); }

std::optional<std::string> base64url_decode(std::string_view text) { return decode_unpadded(text, url_tables); }

}  // namespace korvel::support
