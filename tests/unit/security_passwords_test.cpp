#include <argon2.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "security/passwords.hpp"
#include "support/base64.hpp"
#include "support/blocking.hpp"
#include "support/failure.hpp"

namespace {

namespace sec = korvel::security;
using korvel::support::Failure;

// Joins the blocking pool before the crypto library's exit cleanup, as the program entry does,
// so the pool threads' random-generator state is released.
class BlockingPoolShutdown : public ::testing::Environment {
 public:
  void TearDown() override { korvel::support::shutdown_blocking_pool(); }
};
const auto* const pool_shutdown = ::testing::AddGlobalTestEnvironment(new BlockingPoolShutdown);

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

// A PHC string written by the hashing library's own encoder, for hashes this program did not make.
std::string library_phc(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                        std::size_t salt_len, std::size_t hash_len, const std::string& password) {
  std::string salt(salt_len, '\x42');
  std::string hash(hash_len, '\0');
  std::string encoded(
      argon2_encodedlen(t, m, p, static_cast<std::uint32_t>(salt_len), static_cast<std::uint32_t>(hash_len), type),
      '\0');
  int rc = argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(), hash.data(), hash.size(),
                       encoded.data(), encoded.size(), type, version);
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  encoded.resize(encoded.find('\0'));
  return encoded;
}

std::string erase_first(std::string text, const std::string& piece) {
  auto at = text.find(piece);
  EXPECT_NE(at, std::string::npos);
  return text.erase(at, piece.size());
}

TEST(Passwords, NewHashHasFixedShapeAndParameters) {
  const std::string password = "correct horse";
  const std::string stored = sec::hash_password_blocking(password);
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_EQ(stored.size(), 97u);
  ASSERT_EQ(stored.substr(0, prefix.size()), prefix);
  ASSERT_EQ(stored[prefix.size() + 22], '$');

  auto salt = korvel::support::base64_decode_nopad(stored.substr(prefix.size(), 22));
  auto hash = korvel::support::base64_decode_nopad(stored.substr(prefix.size() + 23));
  ASSERT_TRUE(salt && hash);
  ASSERT_EQ(salt->size(), 16u);
  ASSERT_EQ(hash->size(), 32u);
  // The hash is exactly Argon2id with those parameters over the raw password bytes.
  std::string expected(32, '\0');
  ASSERT_EQ(argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt->data(), salt->size(),
                              expected.data(), expected.size()),
            ARGON2_OK);
  EXPECT_EQ(*hash, expected);

  const std::string again = sec::hash_password_blocking(password);
  EXPECT_NE(again, stored);
  EXPECT_TRUE(sec::verify_password_blocking(stored, password));
  EXPECT_TRUE(sec::verify_password_blocking(again, password));
}

TEST(Passwords, HashPasswordAppliesThePolicy) {
  struct Case {
    std::string password;
    bool accepted;
  };
  std::string emoji128;
  for (int i = 0; i < 128; ++i) emoji128 += "😀";
  const Case cases[] = {
      {std::string(7, 'a'), false},
      {std::string(8, 'a'), true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {emoji128, true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    if (c.accepted) {
      std::string stored = run_async(sec::hash_password(c.password));
      EXPECT_EQ(stored.size(), 97u);
      EXPECT_TRUE(run_async(sec::verify_password(stored, c.password)));
    } else {
      try {
        run_async(sec::hash_password(c.password));
        ADD_FAILURE() << "hashed";
      } catch (const Failure& e) {
        EXPECT_EQ(e.message(), "密码须为 8–128 位");
      }
    }
  }
}

TEST(Passwords, VerifyComparesExactBytes) {
  const std::string stored = sec::hash_password_blocking("Secret-pass 1");
  const std::pair<std::string, bool> cases[] = {
      {"Secret-pass 1", true},
      {"secret-pass 1", false},
      {"Secret-pass 1 ", false},
      {" Secret-pass 1", false},
      {"", false},
      {std::string(5000, 'x'), false},
  };
  for (const auto& [candidate, expected] : cases) {
    EXPECT_EQ(run_async(sec::verify_password(stored, candidate)), expected) << candidate.size();
  }
}

TEST(Passwords, VerifyReadsParametersFromTheString) {
  const std::string pw = "other parameters";
  struct Case {
    std::string what;
    std::string stored;
    bool verifies;
  };
  const std::string v19 = library_phc(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 16, 32, pw);
  const std::string v16 = library_phc(Argon2_id, ARGON2_VERSION_10, 64, 1, 1, 16, 32, pw);
  const Case cases[] = {
      {"argon2id m=65536 t=3 p=4", library_phc(Argon2_id, ARGON2_VERSION_13, 65536, 3, 4, 16, 32, pw), true},
      {"argon2i", library_phc(Argon2_i, ARGON2_VERSION_13, 64, 2, 1, 16, 32, pw), true},
      {"argon2d", library_phc(Argon2_d, ARGON2_VERSION_13, 64, 2, 2, 16, 32, pw), true},
      {"version 16", v16, true},
      {"8-byte salt", library_phc(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 8, 32, pw), true},
      {"15-byte salt (20 characters)", library_phc(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 15, 32, pw), true},
      {"10-byte hash", library_phc(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 16, 10, pw), true},
      {"64-byte hash", library_phc(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 16, 64, pw), true},
      {"9-byte hash", library_phc(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 16, 9, pw), false},
      {"65-byte hash", library_phc(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 16, 65, pw), false},
      // Without "v=" the string means version 19, so a version-16 hash stripped of it fails.
      {"no version, made with 19", erase_first(v19, "v=19$"), true},
      {"no version, made with 16", erase_first(v16, "v=16$"), false},
      {"claims 16, made with 19", erase_first(v19, "v=19$").insert(9, "$v=16"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.stored);
    EXPECT_EQ(sec::verify_password_blocking(c.stored, pw), c.verifies);
    if (c.verifies) {
      EXPECT_FALSE(sec::verify_password_blocking(c.stored, pw + "x"));
    }
  }
}

TEST(Passwords, StoredCostIsBoundedToFourTimesThatOfNewHashes) {
  const std::string pw = "costly parameters";
  struct Case {
    std::string what;
    std::uint32_t memory, passes, lanes;
    bool verifies;
  };
  const Case cases[] = {
      {"the parameters of new hashes", 19456, 2, 1, true},
      {"four times the memory", 77824, 1, 1, true},
      {"one KiB more", 77825, 1, 1, false},
      {"eight passes", 64, 8, 1, true},
      {"nine passes", 64, 9, 1, false},
      {"four lanes", 64, 1, 4, true},
      {"five lanes", 64, 1, 5, false},
  };
  for (const auto& c : cases) {
    const std::string stored = library_phc(Argon2_id, ARGON2_VERSION_13, c.memory, c.passes, c.lanes, 16, 32, pw);
    SCOPED_TRACE(c.what + ": " + stored);
    EXPECT_EQ(sec::within_cost_bounds(stored), c.verifies);
    // The right password does not open a hash past the bounds.
    EXPECT_EQ(sec::verify_password_blocking(stored, pw), c.verifies);
    EXPECT_EQ(run_async(sec::verify_password(stored, pw, "an-account")), c.verifies);
  }
  // Parameters that would never be computed are refused without a look at the rest.
  EXPECT_FALSE(sec::within_cost_bounds("$argon2id$v=19$m=4194304,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo"));
  EXPECT_FALSE(sec::within_cost_bounds("$argon2i$m=19456,t=4294967295,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo"));
  EXPECT_FALSE(sec::verify_password_blocking("$argon2d$v=16$m=19456,t=2,p=255$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo", pw));
  // Text that is no Argon2 hash costs nothing to refuse, so it is within the bounds.
  for (const char* text : {"", "not-a-hash", "$pbkdf2-sha256$i=4294967295$c2FsdA$aGFzaA",
                           "$argon2id$v=19$t=9,m=64,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNo"}) {
    EXPECT_TRUE(sec::within_cost_bounds(text)) << text;
  }
}

TEST(Passwords, MalformedStoredTextNeverVerifies) {
  const std::string pw = "malformed cases";
  const std::string good = library_phc(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 16, 32, pw);
  ASSERT_TRUE(sec::verify_password_blocking(good, pw));
  const std::string head = "$argon2id$v=19$";
  const std::string tail = good.substr(good.find("$", head.size()));  // "$salt$hash"
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string cases[] = {
      "",
      "x",
      "$",
      "$argon2id$",
      "$argon2id$v=19$m=64,t=1,p=1$",
      replace("argon2id", "argon2x"),
      replace("argon2id", "Argon2id"),
      replace("argon2id", "scrypt"),
      replace("v=19", "v=18"),
      replace("v=19", "v=019"),
      replace("v=19", "v="),
      replace("v=19", "x=19"),
      head + "m=064,t=1,p=1" + tail,
      head + "t=1,m=64,p=1" + tail,
      head + "m=64,t=1" + tail,
      head + "m=64,t=1,p=1,k=1" + tail,
      head + "m=64,t=+1,p=1" + tail,
      head + "m=64,t=1,p=0" + tail,
      head + "m=64,t=0,p=1" + tail,
      head + "m=1,t=1,p=1" + tail,
      head + "m=4294967360,t=1,p=1" + tail,
      head + "m= 64,t=1,p=1" + tail,
      good + "$",
      good + "=",
      " " + good,
      good + "\n",
      "$argon2id$v=19$v=19$m=64,t=1,p=1" + tail,
      head + "m=64,t=1,p=1$$" + tail.substr(tail.rfind('$') + 1),       // empty salt
      head + "m=64,t=1,p=1$QUJDREVGRw" + tail.substr(tail.rfind('$')),  // 7-byte salt
  };
  for (const auto& stored : cases) {
    EXPECT_FALSE(sec::verify_password_blocking(stored, pw)) << stored;
    EXPECT_FALSE(run_async(sec::verify_password(stored, pw))) << stored;
  }
}

}  // namespace
