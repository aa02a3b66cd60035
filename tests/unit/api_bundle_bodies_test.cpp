// The texts of bundle transfers against the general way of making them: a download reply must
// be the stored object parsed, completed and written again, and an upload's stored text the
// four members of the parsed upload written compact, whatever form either comes in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/bundle_bodies.hpp"
#include "db/drivers/text_values.hpp"
#include "domain/stored_body.hpp"
#include "net/json_response.hpp"
#include "support/base64.hpp"
#include "support/digest.hpp"
#include "support/failure.hpp"
#include "support/json_reader.hpp"

using namespace korvel;
using api::Upload;

namespace {

db::Bundle row(std::string body) {
  return db::Bundle{
      .user_id = "u1",
      .namespace_ = "skins",
      .generation = 42,
      .body = std::move(body),
      .byte_size = 3,
      .device_id = "dev \"ice\" \xC3\xA9",
      .updated = 1'700'000'000,
  };
}

std::string canonical(std::string ciphertext, std::string version = "1", std::string nonce = "\"bm9uY2Vub25jZTEy\"",
                      std::string sha = "\"ab12\"") {
  return "{\"ciphertext\":" + ciphertext + ",\"format_version\":" + version + ",\"nonce\":" + nonce +
         ",\"sha256\":" + sha + "}";
}

// The upload as a strict parse reads it, its four members written compact in byte order.
std::string stored_the_general_way(const std::string& text) {
  support::JsonOptions options;
  options.refuse_duplicate_keys = false;
  const nlohmann::json upload = support::parse_json_strict(text, options);
  nlohmann::json kept = nlohmann::json::object();
  for (const char* name : {"ciphertext", "format_version", "nonce", "sha256"}) kept[name] = upload.at(name);
  return net::compact_json(kept);
}

std::string stored_now(const std::string& text) {
  Upload up;
  up.text = text;
  api::find_members(up);
  return api::stored_body_text(std::move(up));
}

}  // namespace

TEST(DownloadText, StoredFormIsCopiedAndMatchesTheParsedReply) {
  // Every byte from 0x20 to 0x7e but the quote and backslash, at every offset of an eight-byte
  // word, and long runs.
  std::string printable;
  for (int c = 0x20; c <= 0x7e; ++c) {
    if (c != '"' && c != '\\') printable += static_cast<char>(c);
  }
  const std::vector<std::string> bodies = {
      canonical("\"QUJD\""),
      canonical("\"\""),
      canonical("\"" + printable + "\"", "0"),
      canonical("\"" + std::string(100'003, 'A') + "\"", "16"),
      canonical("\"x\"", "123456789012345678"),
  };
  for (const auto& body : bodies) {
    const db::Bundle b = row(body);
    ASSERT_TRUE(domain::read_stored_body(b.body)) << body.substr(0, 80);
    const std::string expected = api::download_text_parsed(b);
    // Without room after the text, and with the room the drivers leave after a large one (then
    // the reply is the row's own buffer).
    for (const std::size_t room : {std::size_t{0}, db::large_text_room}) {
      db::Bundle copy = b;
      copy.body.reserve(copy.body.size() + room);
      const char* buffer = copy.body.data();
      const auto members = domain::read_stored_body(copy.body);
      const std::string reply = api::download_text(std::move(copy), *members);
      EXPECT_EQ(reply, expected) << body.substr(0, 80) << " room " << room;
      if (room > 0) {
        EXPECT_EQ(reply.data(), buffer);
      }
    }
  }
}

TEST(DownloadText, OtherFormsTakeTheGeneralWay) {
  std::vector<std::string> bodies = {
      canonical("\"a\\/b\""),     // an escape the writer would not repeat
      canonical("\"\xC3\xA9\""),  // UTF-8: written as is, but not taken here
      canonical("\"\x7f\""),
      canonical("\"ab\"", "01"),
      canonical("\"ab\"", "-1"),
      canonical("\"ab\"", "1.0"),
      canonical("\"ab\"", "1234567890123456789"),  // past 18 digits
      canonical("\"ab\"", "1", "null"),
      " " + canonical("\"ab\""),
      canonical("\"ab\"") + " ",
      "{\"ciphertext\":\"ab\", \"format_version\":1,\"nonce\":\"n\",\"sha256\":\"s\"}",
      "{\"format_version\":1,\"ciphertext\":\"ab\",\"nonce\":\"n\",\"sha256\":\"s\"}",
      "{\"ciphertext\":\"ab\",\"format_version\":1,\"nonce\":\"n\",\"sha256\":\"s\",\"zz\":1}",
  };
  // A byte the writer would escape or that is not ASCII, at each offset within a word, among
  // printable bytes on both sides.
  for (char bad : {'\\', '\x1f', '\x01', '\x80', '\xff', '\x7f'}) {
    for (int at = 0; at < 17; ++at) {
      std::string text(24, 'Q');
      text[at] = bad;
      if (bad == '\\') text[at + 1] = '/';  // a valid escape, so the general way still reads it
      bodies.push_back(canonical("\"" + text + "\""));
    }
  }
  for (const auto& body : bodies) {
    EXPECT_FALSE(domain::read_stored_body(body)) << body;
    const db::Bundle b = row(body);
    // The general way answers whatever it parses; the fast way must simply not be taken.
    try {
      api::download_text_parsed(b);
    } catch (const support::Failure&) {
    }
  }
  EXPECT_THROW(api::download_text_parsed(row("[1]")), support::Failure);
  EXPECT_THROW(api::download_text_parsed(row("{\"a\":")), support::Failure);
}

TEST(StoredBodyText, AnySpellingOfAnUploadIsStoredAsTheGeneralWayWritesIt) {
  const std::string ct = support::base64_encode(std::string(3000, '\x07') + "\xfb\xff");
  const std::string escaped = [&] {
    std::string out;
    for (char c : ct) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
  }();
  const std::string sha = support::sha256_hex(std::string(3000, '\x07') + "\xfb\xff");
  const std::vector<std::string> uploads = {
      canonical("\"" + ct + "\"", "1", "\"bm9uY2Vub25jZTEy\"", "\"" + sha + "\""),
      "{\"sha256\":\"" + sha + "\",\"nonce\":\"bm9uY2Vub25jZTEy\",\"format_version\":1,\"ciphertext\":\"" + ct + "\"}",
      "  {\n \"ciphertext\" : \"" + ct +
          "\" , \"format_version\" : 2 ,\"nonce\":\"\\u0062m9uY2Vub25jZTEy\", "
          "\"sha256\":\"" +
          sha + "\", \"extra\": [1, {\"a\": \"b\"}] }\n",
      "{\"ciphertext\":\"" + escaped + "\",\"format_version\":1,\"nonce\":\"bm9uY2Vub25jZTEy\",\"sha256\":\"" + sha +
          "\"}",
      "{\"ciphertext\":1,\"format_version\":3,\"nonce\":\"x\",\"sha256\":\"y\",\"ciphertext\":\"" + ct +
          "\",\"nonce\":\"bm9uY2Vub25jZTEy\",\"sha256\":\"" + sha + "\"}",
      "{\"\\u0063iphertext\":\"" + ct + "\",\"format_version\":1,\"nonce\":\"bm9uY2Vub25jZTEy\",\"sha256\":\"" + sha +
          "\"}",
  };
  for (const auto& text : uploads) {
    EXPECT_EQ(stored_now(text), stored_the_general_way(text)) << text.substr(0, 60);
    Upload up;
    up.text = text;
    api::find_members(up);
    const security::BundleMembers members = api::bundle_members(up);
    EXPECT_EQ(security::validate_bundle(members, 1 << 20), 3002u);
  }
}

TEST(StoredBodyText, TheStoredTextIsBuiltInTheUploadsOwnBuffer) {
  const std::string ct = support::base64_encode(std::string(100'000, 'z'));
  Upload up;
  up.text = "{\"extra\":\"" + std::string(50, 'e') +
            "\",\"sha256\":\"ab\",\"nonce\":\"n\",\"format_version\":1,"
            "\"ciphertext\":\"" +
            ct + "\"}";
  const char* buffer = up.text.data();
  api::find_members(up);
  const std::string stored = api::stored_body_text(std::move(up));
  EXPECT_EQ(stored.data(), buffer);
  EXPECT_EQ(stored, canonical("\"" + ct + "\"", "1", "\"n\"", "\"ab\""));
}

TEST(FindMembers, RefusesWhatIsNotOneJsonValueAndReadsTheRestAsAParseWould) {
  for (const std::string text : {"{", "{\"ciphertext\":\"a\"", "{\"a\":1,}", "[1] 2", " ", "{\"ciphertext\":\"\x01\"}",
                                 "{\"nonce\":\"\xC3\"}", "{\"x\":\"\\q\"}"}) {
    Upload up;
    up.text = text;
    EXPECT_THROW(api::find_members(up), support::Failure) << text;
    EXPECT_THROW(support::parse_json_strict(text), support::Failure) << text;
  }
  // Not objects, or objects without the members: nothing found, so validate_bundle refuses.
  for (const std::string text : {"", "[1]", "\"text\"", "{}", "{\"other\":{\"ciphertext\":\"a\"}}", "null"}) {
    Upload up;
    up.text = text;
    ASSERT_NO_THROW(api::find_members(up)) << text;
    const security::BundleMembers members = api::bundle_members(up);
    EXPECT_FALSE(members.format_version) << text;
    EXPECT_FALSE(members.ciphertext) << text;
  }
}
