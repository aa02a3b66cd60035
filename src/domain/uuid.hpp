#pragma once
// The text forms in which a UUID is accepted from outside: 32 hex digits, hyphenated 8-4-4-4-12,
// the hyphenated form in braces or after "urn:uuid:", hex digits of either case. The service's
// own ids are lower-case hyphenated (support::new_uuid_v4).
#include <optional>
#include <string>
#include <string_view>

namespace korvel::domain {

// Whether `text` is a UUID in one of the accepted forms.
bool is_uuid_text(std::string_view text);

// The lower-case hyphenated form of a UUID text in one of the accepted forms; nothing otherwise.
std::optional<std::string> canonical_uuid(std::string_view text);

// Why `text` is not a UUID in one of the accepted forms, for a reader who has to mend it ("invalid
// UUID: ..." with the length, the group lengths or the first bad character and its position);
// nothing when it is one.
std::optional<std::string> uuid_refusal(std::string_view text);

}  // namespace korvel::domain
