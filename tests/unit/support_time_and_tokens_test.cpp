/*
 * Checks the clock, digest and token helpers. unix_to_rfc3339 is tried over a table of instants
 * from the leap day and epoch to both ends of its year range, and beyond them. now_unix must fall
 * between two system_clock readings. random_token must give base64url text of 32 bytes with no
 * repeats across calls or threads. sha256_hex must match standard digests in lowercase hex.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/base64.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/random.hpp"

using korvel::support::now_unix;
using korvel::support::random_token;
using korvel::support::sha256_hex;
using korvel::support::unix_to_rfc3339;

TEST(UnixToRfc3339, WritesUtcWithPlusZeroOffsetAndFallsBackOutsideTheRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Years 0 and below and above 9999 stay in the table: years above 9999 gain a "+" sign, and
  // instants past year +262142 or before -262143, including the int64 extremes, fall back to the
  // epoch text.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {1700000000, "2023-11-14T22:13:20+00:00"},
      {-62135596800, "0001-01-01T00:00:00+00:00"},
      {-62167219200, "0000-01-01T00:00:00+00:00"},
      {-62167219201, "-0001-12-31T23:59:59+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {253402300800, "+10000-01-01T00:00:00+00:00"},
      {8210266876799, "+262142-12-31T23:59:59+00:00"},
      {8210266876800, "1970-01-01T00:00:00+00:00"},
      {-8334601228800, "-262143-01-01T00:00:00+00:00"},
      {-8334601228801, "1970-01-01T00:00:00+00:00"},
      {kMax, "1970-01-01T00:00:00+00:00"},
      {kMin, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(unix_to_rfc3339(seconds), text) << seconds;
}

TEST(NowUnix, ReadsTheWallClockInWholeSeconds) {
  using namespace std::chrono;
  // Bracketing the call with two reads of the same clock avoids asserting an exact second.
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t now = now_unix();
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// 2000 draws are enough to catch a fixed seed or a repeating generator.
TEST(RandomToken, FortyThreeUrlSafeCharactersNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string token = random_token();
    // 43 unpadded base64url characters carry 258 bits, the smallest length that holds 32 bytes
    // (256 bits).
    ASSERT_EQ(token.size(), 43u) << token;
    ASSERT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    // Decoding must succeed and give exactly 32 bytes, so the token is whole random bytes and not
    // arbitrary text from the alphabet.
    const auto bytes = korvel::support::base64url_decode(token);
    ASSERT_TRUE(bytes.has_value()) << token;
    EXPECT_EQ(bytes->size(), 32u);
    // insert returns false in second when the token is already in the set.
    EXPECT_TRUE(seen.insert(token).second) << "repeated " << token;
  }
}

// Each thread draws from its own generator; tokens made side by side still never collide.
TEST(RandomToken, ThreadsDrawDistinctTokens) {
  constexpr int kThreads = 8, kEach = 200;
  // Sized before any thread starts, so each thread writes only its own inner vector and no lock is
  // needed.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(random_token());
    });
  }
  // Joining all threads before reading drawn makes their writes visible here.
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : drawn) all.insert(list.begin(), list.end());
  // 8 threads × 200 tokens must give 1600 distinct values.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Inputs are standard test vectors: the empty string, "abc", a two-block message and one million
// "a" characters.
TEST(Sha256Hex, StandardDigestsInLowerCase) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const std::string digest = sha256_hex(std::string(1000, 'a'));
  // 64 characters is 32 bytes at two hex digits each.
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}
