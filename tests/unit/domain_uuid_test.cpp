/*
 * Tests the UUID text rules. Accepted forms are 32 hex digits of either case, bare or hyphenated
 * 8-4-4-4-12, with braces or a lowercase urn:uuid: prefix allowed only around the hyphenated form.
 * canonical_uuid lowercases and hyphenates accepted text, and is_uuid_text and uuid_refusal must
 * agree with it on every case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "domain/uuid.hpp"

using namespace korvel;

TEST(UuidText, AcceptedFormsAndTheirCanonicalText) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string text;
    std::optional<std::string> canonical;
  };
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", canonical},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", canonical},
      {"0f8fad5bd9cb469fa16570867728950e", canonical},
      {"0F8FAD5BD9CB469FA16570867728950E", canonical},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", canonical},
      {"urn:uuid:0F8FAD5B-d9cb-469f-a165-70867728950e", canonical},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      // Braces and the URN prefix wrap only the hyphenated form.
      {"{0f8fad5bd9cb469fa16570867728950e}", std::nullopt},
      {"urn:uuid:0f8fad5bd9cb469fa16570867728950e", std::nullopt},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)", std::nullopt},
      {"{{0f8fad5b-d9cb-469f-a165-70867728950e}}", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", std::nullopt},
      {"0f8fad5bd9cb-469f-a165-70867728950e-", std::nullopt},
      {"0f8fad5b-d9cb-469fa-165-70867728950e", std::nullopt},
      {"0f8fad5bd9cb469fa16570867728950", std::nullopt},
      {"0f8fad5bd9cb469fa16570867728950e0", std::nullopt},
      {"0f8fad5bd9cb469fa16570867728950x", std::nullopt},
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain::is_uuid_text(c.text), c.canonical.has_value()) << c.text;
    EXPECT_EQ(domain::canonical_uuid(c.text), c.canonical) << c.text;
    // The detailed refusal is the same rule.
    EXPECT_EQ(domain::uuid_refusal(c.text).has_value(), !c.canonical.has_value()) << c.text;
  }
}

TEST(UuidText, TheRefusalSaysWhatToMend) {
  // The refusal names the first rule broken. A wrong length is reported for 35 digits or empty
  // text. Misplaced hyphens at full length give group lengths. Otherwise the first bad character
  // is given with its 1-based position, e.g. g at 36 in the hyphenated text.
  const std::pair<std::string, std::string> cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950",
       "invalid UUID: invalid length 35, expected 32 hexadecimal digits, "
       "optionally hyphenated, braced or after urn:uuid:"},
      {"0f8fad5bd9cb-469f-a165-70867728950e-", "invalid UUID: invalid group lengths, expected 8-4-4-4-12"},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", "invalid UUID: invalid character `g` at 36"},
      {"0f8fad5bd9cb469fa16570867728950x", "invalid UUID: invalid character `x` at 32"},
      // Inside braces the position counts from the first digit.
      {"{0f8fad5b-d9cb-469f-a165-7086772895-e}", "invalid UUID: invalid character `-` at 35"},
      {"",
       "invalid UUID: invalid length 0, expected 32 hexadecimal digits, optionally hyphenated, braced or "
       "after urn:uuid:"},
  };
  for (const auto& [text, refusal] : cases) EXPECT_EQ(domain::uuid_refusal(text), refusal) << text;
}
