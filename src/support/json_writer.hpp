#pragma once
// JSON text for declared records, written byte for byte the same everywhere (settings file,
// pending record, backup lines): strings escaped minimally, everything else as UTF-8.
#include <string>
#include <string_view>

namespace korvel::support {

// Appends `text` as a JSON string: `"` and `\` escaped with a backslash, \b \f \n \r \t as short
// escapes, the other U+0000..U+001F as \u00xx (lower-case hex), every other byte unchanged.
void append_json_string(std::string& out, std::string_view text);

std::string json_string(std::string_view text);

}  // namespace korvel::support
