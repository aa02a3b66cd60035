/*
 * Checks the security validators through the Failure message each one throws. message_of turns an
 * accepted input into "", so one table row can state either acceptance or the exact refusal. The
 * user-name, e-mail and password tables probe character classes and bounds, some measured in
 * characters and some in bytes. decode_b64_field is exercised on strict Base64 syntax,
 * decoded-length bounds, a character bound on the text and wrong JSON types. The validate_bundle
 * and validate_sync_key tables show which member each composite check examines first.
 * lower_case_key is compared with full Unicode lower-case mappings.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "security/validators.hpp"
#include "support/base64.hpp"
#include "support/digest.hpp"
#include "support/failure.hpp"

namespace {

using nlohmann::json;
namespace sec = korvel::security;
using korvel::support::Failure;

// The validator's message, or "" when it accepts.
template <class F>
std::string message_of(F&& f) {
  // Only Failure is caught, so any other exception escapes and fails the test rather than passing
  // as a refusal.
  try {
    f();
    return "";
  } catch (const Failure& e) {
    return e.message();
  }
}

// A count of zero or less yields the empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Base64 of n copies of one byte; the text is 4 × ceil(n / 3) characters long, so 11 or 12 bytes
// give 16 characters, 15 bytes give 20 and 258 bytes give 344.
std::string b64_of_size(std::size_t n) { return korvel::support::base64_encode(std::string(n, '\x5a')); }

// Exact refusal texts; a row that expects refusal must match them byte for byte.
const std::string name_msg = "用户名须为 2–20 位中文、字母、数字或下划线";
const std::string email_msg = "邮箱格式不正确";
const std::string password_msg = "密码须为 8–128 位";

struct TextCase {
  std::string input;
  bool accepted;
};

TEST(Validators, UserNames) {
  // Lengths count characters, not bytes: 20 copies of a three-byte CJK character pass and 21 fail.
  // Letters and numbers of any script pass, including the No and Nl categories. Spaces, tabs, the
  // ideographic space, hyphen, dot, the full-width low line, emoji and invalid UTF-8 are refused.
  const TextCase cases[] = {
      {"ab", true},
      {"张三", true},
      {"a_1_b2", true},
      {"ＡＢＣ", true},  // full-width Latin letters
      {"a²", true},      // superscript two is a number (No)
      {"ⅫⅣ", true},      // letter numbers (Nl)
      {"١٢٣", true},     // Arabic-Indic digits (Nd)
      {"__", true},
      {repeat("a", 20), true},
      {repeat("中", 20), true},  // 60 bytes, 20 characters
      {"", false},
      {"a", false},
      {"中", false},
      {repeat("a", 21), false},
      {repeat("中", 21), false},
      {"a b", false},
      {"a-b", false},
      {"a.b", false},
      {"ab😀", false},
      {"a\u3000b", false},  // ideographic space
      {"a\tb", false},
      {"a＿b", false},    // full-width low line is punctuation, not "_"
      {"ab\xff", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    // Streaming the input into the failure output makes a broken row name itself.
    EXPECT_EQ(message_of([&] { sec::validate_user_name(c.input); }), c.accepted ? "" : name_msg) << c.input;
  }
}

TEST(Validators, Emails) {
  // 250 bytes plus "@b.c" is 254 bytes, the largest accepted; one more byte is refused.
  const std::string local250 = repeat("a", 250);
  // The empty address passes. Otherwise the address needs exactly one at sign with something
  // before it and a dot somewhere after it. Whitespace anywhere refuses it, including no-break and
  // ideographic spaces.
  const TextCase cases[] = {
      {"", true},
      {"a@b.c", true},
      {"a@b.", true},  // the dot may end the address
      {"a@.b", true},  // or follow the at sign
      {"用户@例子.中国", true},
      {"a!#%+*@x.y", true},
      {local250 + "@b.c", true},    // 254 bytes
      {local250 + "a@b.c", false},  // 255 bytes
      {"@b.c", false},
      {"ab.c", false},
      {"a.b@c", false},  // a dot before the at sign does not count
      {"a@b@c.d", false},
      {"a@b.c@d", false},
      {" a@b.c", false},
      {"a@b.c ", false},
      {"a @b.c", false},
      {"a@b.c\t", false},
      {"a@b.c\n", false},
      {"a\u00a0@b.c", false},
      {"a@b.c\u3000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { sec::validate_email(c.input); }), c.accepted ? "" : email_msg) << c.input;
  }
}

TEST(Validators, PasswordsCountCharactersNotBytes) {
  // The bounds are 8 to 128 characters whatever the encoded size, up to 512 bytes for 128
  // four-byte emoji, and surrounding spaces count toward the length.
  const TextCase cases[] = {
      {repeat("a", 7), false},   {repeat("a", 8), true},
      {repeat("a", 128), true},  {repeat("a", 129), false},
      {repeat("密", 7), false},   // 21 bytes but 7 characters
      {repeat("密", 128), true},  // 384 bytes
      {repeat("😀", 128), true},   // 512 bytes
      {repeat("😀", 129), false}, {"", false},
      {"  spaces  ", true},  // nothing is trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { sec::validate_password(c.input); }), c.accepted ? "" : password_msg) << c.input;
  }
}

TEST(Validators, DecodeB64Field) {
  // 32 bytes encode to 44 characters ending in one "=", since 32 = 3 × 10 + 2 leaves a two-byte
  // final group.
  const std::string key32 = std::string(31, '\x01') + '\xfe';
  const std::string key32_text = korvel::support::base64_encode(key32);
  ASSERT_EQ(key32_text.size(), 44u);
  ASSERT_EQ(key32_text.back(), '=');
  // The bytes make the standard encoding contain "+" or "/", which the assertion guards. The loop
  // then swaps those characters for the URL-safe "-" and "_", and that text must be refused.
  std::string urlsafe = korvel::support::base64_encode(std::string(30, '\xfb') + "\xff\xff");
  ASSERT_NE(urlsafe.find_first_of("+/"), std::string::npos);
  for (char& ch : urlsafe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;

  // min and max bound the decoded byte count; a present bytes value is the expected decoding,
  // otherwise message is the expected refusal.
  struct Case {
    json value;
    std::uint64_t min, max;
    std::optional<std::string> bytes;  // nullopt: expect `message`
    std::string message;
  };
  // Syntax is strict: padding is required, canonical and only at the end, unused bits must be
  // zero, and no whitespace is allowed. These rows also bound the text before decoding at 4 ×
  // ceil(max / 3) + 4 characters: 20 for max 12, 348 for max 256. So 15 bytes in 20 characters
  // reach the length check, while 21 characters are over the limit even though "!" is not Base64.
  // A missing member, a non-string member and a non-object document all get the missing message.
  const Case cases[] = {
      {{{"nonce", key32_text}}, 32, 32, key32, ""},
      {{{"nonce", key32_text.substr(0, 43)}}, 32, 32, std::nullopt, "nonce 不是 Base64"},
      {{{"nonce", key32_text.substr(0, 20) + "\n" + key32_text.substr(20)}}, 32, 32, std::nullopt, "nonce 不是 Base64"},
      {{{"nonce", key32_text + " "}}, 32, 32, std::nullopt, "nonce 不是 Base64"},
      {{{"nonce", urlsafe}}, 32, 32, std::nullopt, "nonce 不是 Base64"},
      {{{"nonce", "AB=="}}, 0, 12, std::nullopt, "nonce 不是 Base64"},  // unused bits set
      {{{"nonce", "AA="}}, 0, 12, std::nullopt, "nonce 不是 Base64"},
      {{{"nonce", "AAA=="}}, 0, 12, std::nullopt, "nonce 不是 Base64"},
      {{{"nonce", "===="}}, 0, 12, std::nullopt, "nonce 不是 Base64"},
      {{{"nonce", "AA==AAAA"}}, 0, 12, std::nullopt, "nonce 不是 Base64"},
      {{{"nonce", ""}}, 0, 12, std::string(), ""},
      {{{"nonce", ""}}, 1, 12, std::nullopt, "nonce 长度错误"},
      {{{"nonce", b64_of_size(12)}}, 12, 12, std::string(12, '\x5a'), ""},
      {{{"nonce", b64_of_size(11)}}, 12, 12, std::nullopt, "nonce 长度错误"},
      {{{"nonce", b64_of_size(13)}}, 12, 12, std::nullopt, "nonce 长度错误"},
      {{{"nonce", b64_of_size(15)}}, 12, 12, std::nullopt, "nonce 长度错误"},                // 20 characters: the bound
      {{{"nonce", repeat("!", 21)}}, 12, 12, std::nullopt, "nonce 超过限制"},                // length wins over syntax
      {{{"wrapped_key", b64_of_size(258)}}, 32, 256, std::nullopt, "wrapped_key 长度错误"},  // 344 characters
      {{{"wrapped_key", repeat("A", 348)}}, 32, 256, std::nullopt, "wrapped_key 长度错误"},
      {{{"wrapped_key", repeat("A", 349)}}, 32, 256, std::nullopt, "wrapped_key 超过限制"},
      {json::object(), 12, 12, std::nullopt, "缺少 nonce"},
      {{{"nonce", nullptr}}, 12, 12, std::nullopt, "缺少 nonce"},
      {{{"nonce", 12}}, 12, 12, std::nullopt, "缺少 nonce"},
      {{{"nonce", {{"a", 1}}}}, 12, 12, std::nullopt, "缺少 nonce"},
      {json::array({"nonce"}), 12, 12, std::nullopt, "缺少 nonce"},
      {json("nonce"), 12, 12, std::nullopt, "缺少 nonce"},
  };
  for (const auto& c : cases) {
    // Only rows whose object holds wrapped_key use that name; every other row, non-object
    // documents included, asks for nonce.
    std::string name = c.value.is_object() && c.value.contains("wrapped_key") ? "wrapped_key" : "nonce";
    SCOPED_TRACE(c.value.dump());
    if (c.bytes) {
      EXPECT_EQ(sec::decode_b64_field(c.value, name, c.min, c.max), *c.bytes);
    } else {
      EXPECT_EQ(message_of([&] { sec::decode_b64_field(c.value, name, c.min, c.max); }), c.message);
    }
  }
}

// A bundle that passes: version 1, a 12-byte nonce, the Base64 ciphertext and the lower-case hex
// SHA-256 of the raw ciphertext bytes rather than of the Base64 text. The extra member shows that
// unknown members are ignored.
json valid_bundle(const std::string& ciphertext) {
  return {{"format_version", 1},
          {"nonce", b64_of_size(12)},
          {"ciphertext", korvel::support::base64_encode(ciphertext)},
          {"sha256", korvel::support::sha256_hex(ciphertext)},
          {"extra", "ignored"}};
}

TEST(Validators, Bundles) {
  // Non-ASCII bytes make the digest depend on the raw bytes being hashed.
  const std::string ct = "ciphertext bytes \x01\x02\xff";
  const std::string digest = korvel::support::sha256_hex(ct);
  // The same digest in upper case, which must also be accepted.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string version_msg = "同步包版本不支持";
  const std::string sha_msg = "同步包 SHA-256 不一致";
  struct Case {
    std::string what;
    json body;
    std::uint64_t limit;
    std::string message;  // "" = accepted with the size of ct
  };
  // Adds or replaces one member of an otherwise valid bundle.
  auto with = [&](const char* key, json v) {
    json b = valid_bundle(ct);
    b[key] = std::move(v);
    return b;
  };
  auto without = [&](const char* key) {
    json b = valid_bundle(ct);
    b.erase(key);
    return b;
  };
  // format_version must be an integer from 1 to 16 and is checked first, so a body with no
  // version, or a non-object, gets the version message before any other. Next, the nonce must
  // decode to 12 bytes and the ciphertext to between 1 and limit bytes. Last, sha256 must match
  // the ciphertext's digest ignoring letter case, and a trailing blank refuses it. Accepted
  // bundles return the decoded ciphertext size.
  const Case cases[] = {
      {"valid", valid_bundle(ct), 1024, ""},
      {"version 16", with("format_version", 16), 1024, ""},
      {"size equals limit", valid_bundle(ct), ct.size(), ""},
      {"upper-case digest", with("sha256", upper), 1024, ""},
      {"version 0", with("format_version", 0), 1024, version_msg},
      {"version 17", with("format_version", 17), 1024, version_msg},
      {"version -1", with("format_version", -1), 1024, version_msg},
      {"version 1.0", with("format_version", 1.0), 1024, version_msg},
      {"version string", with("format_version", "1"), 1024, version_msg},
      {"version huge", with("format_version", std::uint64_t{18446744073709551615u}), 1024, version_msg},
      {"version null", with("format_version", nullptr), 1024, version_msg},
      {"no version, nothing else either", json{{"sha256", 1}}, 1024, version_msg},
      {"not an object", json::array({1}), 1024, version_msg},
      {"nonce missing", without("nonce"), 1024, "缺少 nonce"},
      {"nonce 11 bytes", with("nonce", b64_of_size(11)), 1024, "nonce 长度错误"},
      {"nonce 13 bytes", with("nonce", b64_of_size(13)), 1024, "nonce 长度错误"},
      {"ciphertext empty", with("ciphertext", ""), 1024, "ciphertext 长度错误"},
      {"ciphertext missing", without("ciphertext"), 1024, "缺少 ciphertext"},
      {"ciphertext above limit", valid_bundle(ct), ct.size() - 1, "ciphertext 长度错误"},
      // limit 30: bound 4 * 10 + 4 = 44 characters
      {"ciphertext text 44", with("ciphertext", repeat("A", 44)), 30, "ciphertext 长度错误"},
      {"ciphertext text 45", with("ciphertext", repeat("A", 45)), 30, "ciphertext 超过限制"},
      {"ciphertext url-safe", with("ciphertext", "-_-_"), 1024, "ciphertext 不是 Base64"},
      {"sha256 missing", without("sha256"), 1024, sha_msg},
      {"sha256 not a string", with("sha256", 5), 1024, sha_msg},
      {"sha256 other digest", with("sha256", korvel::support::sha256_hex("other")), 1024, sha_msg},
      {"sha256 with blank", with("sha256", digest + " "), 1024, sha_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.message.empty()) {
      EXPECT_EQ(sec::validate_bundle(c.body, c.limit), ct.size());
    } else {
      EXPECT_EQ(message_of([&] { sec::validate_bundle(c.body, c.limit); }), c.message);
    }
  }

  // A ciphertext of several thousand characters is decoded and hashed a piece at a time: the
  // digest and size are those of the whole, and padding or a stray character in any piece but
  // at the very end refuses it.
  std::string long_ct;
  // 10,000 bytes encode to 4 × 3334 = 13336 characters ending in "==", because 10,000 leaves one
  // byte for the last group.
  for (int i = 0; i < 10'000; ++i) long_ct.push_back(static_cast<char>((i * 7 + 3) % 256));
  EXPECT_EQ(sec::validate_bundle(valid_bundle(long_ct), 1'000'000), long_ct.size());
  const std::string text = korvel::support::base64_encode(long_ct);
  // The positions are either side of character 4096, one deep in the text, and text.size() - 5 =
  // 13331, the last character before the final four-character group. Each position is spoiled once
  // with padding and once with a non-alphabet character.
  for (std::size_t at : {std::size_t{4095}, std::size_t{4096}, std::size_t{9000}, text.size() - 5}) {
    for (char bad : {'=', '*'}) {
      std::string spoiled = text;
      spoiled[at] = bad;
      json body = valid_bundle(long_ct);
      body["ciphertext"] = spoiled;
      EXPECT_EQ(message_of([&] { sec::validate_bundle(body, 1'000'000); }), "ciphertext 不是 Base64") << at << bad;
    }
  }
}

TEST(Validators, SyncKeys) {
  // Builds an envelope with a 12-byte nonce and a 32-byte wrapped_key; a discarded JSON value
  // leaves the kdf member out entirely.
  auto envelope = [](json kdf) {
    json e = {{"nonce", b64_of_size(12)}, {"wrapped_key", b64_of_size(32)}};
    if (!kdf.is_discarded()) e["kdf"] = std::move(kdf);
    return e;
  };
  auto with = [&](const char* key, json v) {
    json e = envelope(json::object());
    e[key] = std::move(v);
    return e;
  };
  // {"s":"..."} is 8 bytes around the text; non-ASCII is measured as raw UTF-8, not escapes.
  auto kdf_of_size = [](std::size_t ascii) { return json{{"s", std::string(ascii, 'x')}}; };
  const std::string kdf_msg = "KDF 参数错误";
  struct Case {
    std::string what;
    json value;
    std::string message;
  };
  // kdf must be an object whose serialized text is at most 2048 bytes: 8 + 2040 and 8 + 680 × 3
  // both give 2048 and pass, while 8 + 681 × 3 = 2051 fails. Absence, null and other types fail
  // with the same message. wrapped_key must decode to 32 to 256 bytes. nonce is examined first, so
  // an empty object or an array reports the missing nonce.
  const Case cases[] = {
      {"empty kdf", envelope(json::object()), ""},
      {"kdf 2048 bytes", envelope(kdf_of_size(2040)), ""},
      {"kdf 2048 bytes in Chinese", envelope(json{{"s", repeat("中", 680)}}), ""},
      {"kdf 2049 bytes", envelope(kdf_of_size(2041)), kdf_msg},
      {"kdf 2051 bytes in Chinese", envelope(json{{"s", repeat("中", 681)}}), kdf_msg},
      {"kdf missing", envelope(json(json::value_t::discarded)), kdf_msg},
      {"kdf null", envelope(nullptr), kdf_msg},
      {"kdf array", envelope(json::array()), kdf_msg},
      {"kdf string", envelope("{}"), kdf_msg},
      {"kdf number", envelope(3), kdf_msg},
      {"wrapped_key 256 bytes", with("wrapped_key", b64_of_size(256)), ""},
      {"wrapped_key 31 bytes", with("wrapped_key", b64_of_size(31)), "wrapped_key 长度错误"},
      {"wrapped_key 257 bytes", with("wrapped_key", b64_of_size(257)), "wrapped_key 长度错误"},
      {"wrapped_key missing", json{{"nonce", b64_of_size(12)}}, "缺少 wrapped_key"},
      {"nonce first", json::object(), "缺少 nonce"},
      {"not an object", json::array(), "缺少 nonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(message_of([&] { sec::validate_sync_key(c.value); }), c.message);
  }
}

TEST(Validators, LowerCaseKeyIsFullAndLocaleFree) {
  // Lower-casing uses full Unicode mappings with no locale. One letter may become two code points,
  // sigma takes its word-final form, full-width letters stay full-width, and scripts without case
  // pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"AbC_12", "abc_12"}, {"İ", "i\u0307"},  // full mapping: i with combining dot above
      {"I", "i"},                              // never the Turkish dotless i
      {"ΣΑΣ", "σας"},                          // final sigma
      {"ẞ", "ß"},           {"ＡＢ", "ａｂ"}, {"张三", "张三"}, {"USER@Example.COM", "user@example.com"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sec::lower_case_key(in), out) << in;
}

}  // namespace
