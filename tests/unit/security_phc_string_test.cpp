// The PHC string grammar, which a restore holds stored password hashes to, and the Argon2 form
// read within it.
#include <gtest/gtest.h>

#include <string>

#include "security/phc_string.hpp"

using namespace korvel;

TEST(PhcString, TheGrammarAloneDecides) {
  struct Case {
    std::string text;
    bool grammar;  // read_phc_parts
    bool argon2;   // parse_phc
  };
  const std::string salt = "c2FsdHNhbHRzYWx0";
  const std::string hash = "aGFzaGhhc2hoYXNo";
  const Case cases[] = {
      {"$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash, true, true},
      {"$argon2i$m=64,t=2,p=1$" + salt + "$" + hash, true, true},
      // Any algorithm, parameters and alphabet the grammar allows.
      {"$scrypt", true, false},
      {"$my-alg-1$v=1", true, false},
      {"$x$a=b.c-d/+", true, false},
      {"$x$" + salt, true, false},
      {"$x$v=7$a=1,b=2$" + salt + "$" + hash, true, false},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + salt, true, false},
      {"$argon2id$v=019$m=19456,t=2,p=1$" + salt + "$" + hash, true, false},
      {"$argon2id$v=19$t=2,m=19456,p=1$" + salt + "$" + hash, true, false},
      // Outside the grammar.
      {"", false, false},
      {"argon2id$v=19", false, false},
      {"$", false, false},
      {"$Argon2id", false, false},
      {"$" + std::string(33, 'a'), false, false},
      {"$x$v=", false, false},
      {"$x$v=1a", false, false},
      {"$x$a=", false, false},
      {"$x$a=1,", false, false},
      {"$x$=1", false, false},
      {"$x$a=1$", false, false},
      {"$x$a=1$s_lt", false, false},
      {"$argon2id$v=19$m=19456,t=2,p=1$$" + hash, false, false},
      {"$x$" + salt + "$" + hash + "$more", false, false},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash + "=", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(security::read_phc_parts(c.text).has_value(), c.grammar) << c.text;
    EXPECT_EQ(security::parse_phc(c.text).has_value(), c.argon2) << c.text;
  }
}

TEST(PhcString, PartsPointIntoTheText) {
  const auto parts = security::read_phc_parts("$x$v=7$a=1,bb=2.3$c2FsdA$aGFzaA");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->id, "x");
  EXPECT_EQ(parts->version, "7");
  ASSERT_EQ(parts->parameters.size(), 2u);
  EXPECT_EQ(parts->parameters[1].first, "bb");
  EXPECT_EQ(parts->parameters[1].second, "2.3");
  EXPECT_EQ(parts->salt, "c2FsdA");
  EXPECT_EQ(parts->hash, "aGFzaA");
}
