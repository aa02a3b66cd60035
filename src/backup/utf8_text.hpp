#pragma once
// UTF-8 checks for what backups read from outside: file names and decoded lines.
#include <string>
#include <string_view>

#include "support/text.hpp"

namespace korvel::backup {

using support::is_valid_utf8;
// Each byte that is not part of a valid sequence becomes U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) { return support::replace_invalid_utf8_bytes(bytes); }

}  // namespace korvel::backup
