#include "support/base64.hpp"

#include <array>
#include <cstdint>

namespace korvel::support {
namespace {

constexpr char standard_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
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

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table standard_table = make_table(standard_alphabet);
constexpr Table url_table = make_table(url_alphabet);

// Decodes unpadded text; a final group of 2 or 3 characters must leave its unused bits zero.
// Whole groups are decoded four characters at a time straight into the result (bundle
// ciphertexts run to 50 MiB).
std::optional<std::string> decode_unpadded(std::string_view text, const Table& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 2, '\0');
  char* to = out.data();
  auto value = [&](std::size_t i) { return static_cast<std::int32_t>(table[static_cast<unsigned char>(text[i])]); };
  const std::size_t whole = text.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::int32_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    to[0] = static_cast<char>(v >> 16 & 0xff);
    to[1] = static_cast<char>(v >> 8 & 0xff);
    to[2] = static_cast<char>(v & 0xff);
    to += 3;
  }
  const std::size_t rest = text.size() - whole;
  if (rest == 2) {
    const std::int32_t a = value(whole), b = value(whole + 1);
    if ((a | b) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>(a << 6 | b);
    if (v & 0xf) return std::nullopt;
    *to++ = static_cast<char>(v >> 4 & 0xff);
  } else if (rest == 3) {
    const std::int32_t a = value(whole), b = value(whole + 1), c = value(whole + 2);
    if ((a | b | c) < 0) return std::nullopt;
    const auto v = static_cast<std::uint32_t>(a << 12 | b << 6 | c);
    if (v & 0x3) return std::nullopt;
    *to++ = static_cast<char>(v >> 10 & 0xff);
    *to++ = static_cast<char>(v >> 2 & 0xff);
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, standard_alphabet, true); }
std::string base64_encode_nopad(std::string_view bytes) { return encode(bytes, standard_alphabet, false); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, url_alphabet, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return decode_unpadded(text.substr(0, text.size() - pad), standard_table);
}

std::optional<std::string> base64_decode_nopad(std::string_view text) {
  return decode_unpadded(text, standard_table);
}

std::optional<std::string> base64url_decode(std::string_view text) { return decode_unpadded(text, url_table); }

}  // namespace korvel::support
