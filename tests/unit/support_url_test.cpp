/*
 * Checks parse_url against a Node script that runs the platform URL class over a shared JSON case
 * table, comparing href, fields, origin and the href after switching to https. Cases the platform
 * rejects only need one of the accepted failure texts. Further tests pin exact failure messages,
 * the fields of one full address, set_scheme across scheme kinds, and how malformed UTF-8 in each
 * part is read.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "support/failure.hpp"
#include "support/url.hpp"

using korvel::support::Failure;
using korvel::support::parse_url;
using korvel::support::Url;

namespace {

// The case table sits beside this file; the build passes sources by absolute path.
std::string data_path(const std::string& name) {
  // KORVEL_SOURCE_DIR, when set, overrides the directory taken from __FILE__.
  if (const char* source = std::getenv("KORVEL_SOURCE_DIR")) return std::string(source) + "/tests/unit/data/" + name;
  std::string here = __FILE__;
  // Worked edge: with no "/" in __FILE__, rfind gives npos and npos + 1 wraps to 0, leaving the
  // relative path "data/<name>".
  return here.substr(0, here.rfind('/') + 1) + "data/" + name;
}

// Returns the Failure message, or "(parsed)", a text no expected message uses, when parsing
// succeeds.
std::string parse_error(const std::string& input) {
  try {
    parse_url(input);
  } catch (const Failure& failure) {
    return failure.message();
  }
  return "(parsed)";
}

// Runs the platform's own URL class over the case table; one JSON object per input.
std::vector<nlohmann::json> oracle_lines() {
  std::string script = data_path("url_oracle.mjs");
  std::string cases = data_path("url_cases.json");
  std::string command = "node '" + script + "' '" + cases + "'";
  // pclose is the deleter, so the pipe is closed on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::vector<nlohmann::json> lines;
  // If popen fails the list comes back empty, and the size check in the caller then reports that
  // node did not answer.
  if (!pipe) return lines;
  std::string text;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe.get())) text.append(chunk, n);
  std::istringstream stream(text);
  // Each output line must be one JSON object; a line that is not valid JSON makes nlohmann throw
  // and fails the test.
  for (std::string line; std::getline(stream, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// The oracle reports only that an input failed, not why, so any of these messages is accepted for
// such a case.
const std::set<std::string> kErrorTexts = {"empty host",
                                           "invalid international domain name",
                                           "invalid port number",
                                           "invalid IPv4 address",
                                           "invalid IPv6 address",
                                           "invalid domain character",
                                           "relative URL without a base",
                                           "relative URL with a cannot-be-a-base base",
                                           "URLs more than 4 GB are not supported"};

}  // namespace

TEST(Url, AgreesWithThePlatformParser) {
  std::ifstream file(data_path("url_cases.json"));
  ASSERT_TRUE(file) << data_path("url_cases.json");
  auto cases = nlohmann::json::parse(file);
  auto lines = oracle_lines();
  // Oracle lines are then walked in order; each carries its own input, so a count mismatch is the
  // only pairing check.
  ASSERT_EQ(lines.size(), cases.size()) << "node did not answer every case";

  for (const auto& expected : lines) {
    const std::string input = expected["input"];
    SCOPED_TRACE("input " + nlohmann::json(input).dump());
    if (expected.contains("error")) {
      std::string message = parse_error(input);
      EXPECT_TRUE(kErrorTexts.count(message)) << "expected a failure, got " << message;
      continue;
    }
    // Declared outside the try so a refusal can log and move on to the next case.
    Url url;
    try {
      url = parse_url(input);
    } catch (const Failure& failure) {
      ADD_FAILURE() << "refused with " << failure.message() << ", expected " << expected["href"];
      continue;
    }
    EXPECT_EQ(url.href(), expected["href"]);
    EXPECT_EQ(url.scheme, expected["scheme"]);
    EXPECT_EQ(url.username, expected["username"]);
    EXPECT_EQ(url.password, expected["password"]);
    // An absent host compares as "", matching how the oracle reports hostname.
    EXPECT_EQ(url.host.value_or(""), expected["hostname"]);
    // An absent port, including a default port dropped by parsing, compares as "".
    EXPECT_EQ(url.port ? std::to_string(*url.port) : "", expected["port"]);
    EXPECT_EQ(url.path, expected["pathname"]);
    EXPECT_EQ(url.origin(), expected["origin"]);
    // Switching in place checks that set_scheme also drops a port that becomes the default for
    // https.
    url.set_scheme("https");
    EXPECT_EQ(url.href(), expected["https_href"]) << "after switching to https";
  }
}

// Each row pins the exact message for one kind of refusal.
TEST(Url, FailureTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:8787", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"/just/a/path", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:8787/", "empty host"},
      {"http://a:99999", "invalid port number"},
      {"http://a:80x/", "invalid port number"},
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://a b", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"http://xn--/", "invalid international domain name"},
      {"http://a\u200db.example/", "invalid international domain name"},
      // A label of Arabic-Indic digits alone breaks the bidi rule of IDNA; the platform parser
      // used for the table above lets it through, so it is pinned here instead.
      {"http://\u0661\u0662/", "invalid international domain name"},
  };
  for (auto [input, message] : cases) EXPECT_EQ(parse_error(input), message) << input;
}

TEST(Url, FieldsOfASettingsAddress) {
  // Leading space is stripped, scheme and host are lowercased, the default port 80 is dropped, and
  // an empty path becomes "/".
  Url url = parse_url(" HTTP://User:Pw@Sync.Example.COM:80?#");
  EXPECT_EQ(url.scheme, "http");
  EXPECT_EQ(url.username, "User");
  EXPECT_EQ(url.password, "Pw");
  EXPECT_EQ(url.host, "sync.example.com");
  EXPECT_EQ(url.port, std::nullopt);
  EXPECT_EQ(url.path, "/");
  // "?#" gives empty query and fragment, unlike the nullopt given when the delimiters are absent.
  EXPECT_EQ(url.query, "");
  EXPECT_EQ(url.fragment, "");
  EXPECT_FALSE(url.opaque_path);

  // "localhost" parses as a scheme here, with "8787" as an opaque path and no host.
  Url bare = parse_url("localhost:8787");
  EXPECT_EQ(bare.scheme, "localhost");
  EXPECT_EQ(bare.host, std::nullopt);
  EXPECT_TRUE(bare.opaque_path);
  EXPECT_EQ(bare.path, "8787");
  EXPECT_EQ(bare.query, std::nullopt);
  EXPECT_EQ(bare.fragment, std::nullopt);
}

TEST(Url, SchemeSwitchIsRefusedAcrossKinds) {
  struct Case {
    const char* input;
    const char* scheme;
    bool allowed;
    const char* href;
  };
  // Special-to-special switches succeed; switching to or from a non-special scheme, from file, to
  // file with credentials, or to an empty or digit-led scheme is refused.
  const Case cases[] = {
      {"http://192.168.1.20:8787", "https", true, "https://192.168.1.20:8787/"},
      {"http://a.example", "https", true, "https://a.example/"},
      {"http://a.example:443/", "https", true, "https://a.example/"},
      {"http://a.example/", "HTTPS:junk", true, "https://a.example/"},
      {"mailto:x", "https", false, "mailto:x"},
      {"foo://a/", "https", false, "foo://a/"},
      {"http://a/", "foo", false, "http://a/"},
      {"http://u@a/", "file", false, "http://u@a/"},
      {"file:///x", "http", false, "file:///x"},
      {"http://a/", "", false, "http://a/"},
      {"http://a/", "1http", false, "http://a/"},
  };
  for (const auto& c : cases) {
    Url url = parse_url(c.input);
    EXPECT_EQ(url.set_scheme(c.scheme), c.allowed) << c.input << " to " << c.scheme;
    // A refused switch leaves href exactly as parsed.
    EXPECT_EQ(url.href(), c.href) << c.input << " to " << c.scheme;
  }
}

TEST(Url, InvalidUtf8IsReadAsReplacementCharacters) {
  // Each malformed unit in path, query and fragment becomes one percent-encoded replacement
  // character, so the two bad bytes in the path give two.
  EXPECT_EQ(parse_url("http://a/\xff\xc3?\xe2\x82#\x80").href(), "http://a/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  // A special-scheme host goes through IDNA, which refuses the replacement character.
  EXPECT_EQ(parse_error("http://a\xff/"), "invalid international domain name");
  // An opaque host keeps the replacement character, percent-encoded.
  EXPECT_EQ(parse_url("foo://a\xff/").host, "a%EF%BF%BD");
}

TEST(Url, MalformedSequencesDecodeAsTheStandardDecoderDoes) {
  // Overlong forms and surrogates give one U+FFFD per byte that cannot continue a sequence.
  EXPECT_EQ(parse_url("http://a/\xed\xa0\x80").href(), "http://a/%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(parse_url("http://a/\xe0\x80\xaf").href(), "http://a/%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  // A truncated sequence whose prefix could still continue gives a single replacement, unlike the
  // three per-byte replacements above.
  EXPECT_EQ(parse_url("http://a/\xf0\x9f\x98").href(), "http://a/%EF%BF%BD");
}
