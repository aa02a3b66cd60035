/*
 * Checks, normalises and explains UUID texts in the accepted forms. core() strips the braces or
 * the "urn:uuid:" prefix only at the exact lengths that wrap 36 characters. The three functions
 * then accept either 32 plain hex digits or the 8-4-4-4-12 form. uuid_refusal walks the same two
 * shapes to report the first fault it finds.
 */
#include "domain/uuid.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace korvel::domain {
namespace {

// The 32- or 36-character text inside the braced and URN forms (which wrap only the hyphenated
// one); the text itself otherwise.
std::string_view core(std::string_view text) {
  // 38 is the 36 characters plus the two braces, and 45 is the 9-character prefix plus 36. A
  // braced text of 32 digits is 34 long, so it is not stripped and is refused.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return text.substr(1, 36);
  if (text.size() == 45 && text.starts_with("urn:uuid:")) return text.substr(9);
  return text;
}

bool is_plain_hex(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), support::is_hex_digit);
}

std::string bad_character(std::string_view core, std::size_t i) {
  return "invalid UUID: invalid character `" + std::string(1, core[i]) + "` at " + std::to_string(i + 1);
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (is_plain_hex(text)) return true;
  return support::is_hyphenated_uuid(core(text));
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  const std::string_view inner = core(text);
  std::string id;
  if (support::is_hyphenated_uuid(inner)) {
    id = support::ascii_lower(inner);
  } else if (is_plain_hex(inner)) {
    id = support::ascii_lower(inner);
    // Each insert shifts the later characters by one, so 8, 13, 18 and 23 are positions in the
    // finished 36-character text, which gives the groups 8-4-4-4-12.
    for (const std::size_t at : {8, 13, 18, 23}) id.insert(at, 1, '-');
  } else {
    return std::nullopt;
  }
  return id;
}

std::optional<std::string> uuid_refusal(std::string_view text) {
  const std::string_view inner = core(text);
  // A 32-character core must be all hex, so a hyphen in it is reported as a bad character.
  if (inner.size() == 32) {
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (!support::is_hex_digit(inner[i])) return bad_character(inner, i);
    }
    return std::nullopt;
  }
  if (inner.size() != 36) {
    // The length reported is the whole text's, not the core's: "{abc}" reports 5.
    return "invalid UUID: invalid length " + std::to_string(text.size()) +
           ", expected 32 hexadecimal digits, optionally hyphenated, braced or after urn:uuid:";
  }
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // The positions in the messages are 1-based and counted within the core, so in the braced form
    // the brace is not counted.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen && inner[i] != '-') return "invalid UUID: invalid group lengths, expected 8-4-4-4-12";
    if (!hyphen && !support::is_hex_digit(inner[i])) return bad_character(inner, i);
  }
  return std::nullopt;
}

}  // namespace korvel::domain
