/*
 * Checks the padded, unpadded and URL-safe Base64 encoders and decoders. Every encoder must
 * round-trip inputs of each tail length, and each decoder must return nullopt for any spelling
 * other than the canonical one of its own variant. The padded decoder is also compared character
 * by character against the alphabet and run on long inputs, including through base64_decode_to
 * into a guarded buffer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/base64.hpp"

namespace {

namespace b64 = korvel::support;

TEST(Base64, EncodersRoundTripEveryTailLength) {
  // Prefixes of lengths 0 to 6 leave tails of zero, one and two bytes twice each, and the bytes
  // include 0x00 and 0xff.
  const std::string bytes("\x00\xff\xfb\xef\x10\x80", 6);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    std::string in = bytes.substr(0, n);
    EXPECT_EQ(b64::base64_decode(b64::base64_encode(in)), in) << n;
    EXPECT_EQ(b64::base64_decode_nopad(b64::base64_encode_nopad(in)), in) << n;
    EXPECT_EQ(b64::base64url_decode(b64::base64url_encode(in)), in) << n;
  }
  // 0xfb 0xff is 11111011 11111111; read in six-bit groups with two zero bits added, that is 62,
  // 63 and 60, which the standard alphabet spells +/8 and the URL alphabet -_8.
  EXPECT_EQ(b64::base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(b64::base64_encode_nopad("\xfb\xff"), "+/8");
  EXPECT_EQ(b64::base64url_encode("\xfb\xff"), "-_8");
}

TEST(Base64, DecodersAcceptOnlyTheCanonicalSpelling) {
  using Decoder = std::optional<std::string> (*)(std::string_view);
  struct Case {
    const char* name;
    Decoder decode;
    std::string text;
    std::optional<std::string> bytes;
  };
  // Zh== fails because h leaves a one in the four bits past the single decoded byte, whose
  // canonical spelling is Zg==.
  const Case cases[] = {
      {"padded", b64::base64_decode, "", std::string()},
      {"padded", b64::base64_decode, "Zg==", std::string("f")},
      {"padded", b64::base64_decode, "Zm8=", std::string("fo")},
      {"padded", b64::base64_decode, "Zm9v", std::string("foo")},
      {"padded", b64::base64_decode, "Zg", std::nullopt},  // padding required
      {"padded", b64::base64_decode, "Zg=", std::nullopt},
      {"padded", b64::base64_decode, "Zm8==", std::nullopt},
      {"padded", b64::base64_decode, "Zh==", std::nullopt},  // unused bits set
      {"padded", b64::base64_decode, "Zm9=", std::nullopt},
      {"padded", b64::base64_decode, "Zg==Zg==", std::nullopt},
      {"padded", b64::base64_decode, "Z===", std::nullopt},
      {"padded", b64::base64_decode, "Zm9v\n", std::nullopt},
      {"padded", b64::base64_decode, "Zm 9v", std::nullopt},
      {"padded", b64::base64_decode, "-_8=", std::nullopt},
      {"nopad", b64::base64_decode_nopad, "Zg", std::string("f")},
      {"nopad", b64::base64_decode_nopad, "Zg==", std::nullopt},
      {"nopad", b64::base64_decode_nopad, "Z", std::nullopt},
      {"nopad", b64::base64_decode_nopad, "Zh", std::nullopt},
      {"nopad", b64::base64_decode_nopad, "-_8", std::nullopt},
      {"url", b64::base64url_decode, "-_8", std::string("\xfb\xff")},
      {"url", b64::base64url_decode, "+/8", std::nullopt},
      {"url", b64::base64url_decode, "-_8=", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.text), c.bytes) << c.name << " " << c.text;
  }
}

// The group-at-a-time decoder against a character-at-a-time reading of the alphabet: every byte
// value in every position of a first, middle and last group, and long random texts.
TEST(Base64, EveryByteInEveryPositionDecodesAsTheAlphabetSays) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string base = b64::base64_encode("korvel sync!");  // four whole groups
  // Twelve input bytes give sixteen characters with no padding, so every position carries six
  // whole bits of data.
  ASSERT_EQ(base.size(), 16u);
  for (std::size_t pos = 0; pos < base.size(); ++pos) {
    for (int c = 0; c < 256; ++c) {
      // A padding character at the end is padding; the table above has those cases.
      if (c == '=' && pos >= 14) continue;
      std::string text = base;
      text[pos] = static_cast<char>(c);
      const std::optional<std::string> got = b64::base64_decode(text);
      // Any byte outside the alphabet, including = before the final two positions, must make the
      // whole text fail.
      if (alphabet.find(static_cast<char>(c)) == std::string::npos) {
        EXPECT_EQ(got, std::nullopt) << pos << " " << c;
        continue;
      }
      // Re-encoding gives the text back exactly when the decoder read every character right.
      ASSERT_TRUE(got) << pos << " " << c;
      EXPECT_EQ(b64::base64_encode(*got), text) << pos << " " << c;
    }
  }
  std::string bytes;
  for (int i = 0; i < 100'000; ++i) bytes += static_cast<char>((i * 2654435761u) >> 13);
  // Lengths 99997 to 100000 leave remainders 1, 2, 0 and 1 when divided by three, covering every
  // tail length again at size.
  for (std::size_t n : {99'997u, 99'998u, 99'999u, 100'000u}) {
    const std::string in = bytes.substr(0, n);
    const std::string text = b64::base64_encode(in);
    EXPECT_EQ(b64::base64_decode(text), in) << n;
    // Eight # bytes past the expected length catch any write beyond the decoded bytes.
    std::string out(in.size() + 8, '#');
    EXPECT_EQ(b64::base64_decode_to(text, out.data()), in.size()) << n;
    EXPECT_EQ(out.substr(0, in.size()), in) << n;
    EXPECT_EQ(out.substr(in.size()), std::string(8, '#')) << "nothing written past the bytes, " << n;
  }
}

}  // namespace
