#pragma once
// JSON text for declared records, written byte for byte the same everywhere (settings file,
// pending record, backup lines): strings escaped minimally, everything else as UTF-8.
#include <string>
#include <string_view>

namespace korvel::support {

// What becomes of bytes that are not UTF-8: kept as they are (records written back byte for
// byte), or each malformed sequence replaced by U+FFFD (log lines, which must stay valid JSON).
enum class InvalidUtf8 { keep, replace };

// Appends `text` as a JSON string: `"` and `\` escaped with a backslash, \b \f \n \r \t as short
// escapes, the other U+0000..U+001F as \u00xx (lower-case hex), every other byte unchanged
// (but for malformed UTF-8 under InvalidUtf8::replace).
void append_json_string(std::string& out, std::string_view text, InvalidUtf8 invalid = InvalidUtf8::keep);

std::string json_string(std::string_view text, InvalidUtf8 invalid = InvalidUtf8::keep);

}  // namespace korvel::support
