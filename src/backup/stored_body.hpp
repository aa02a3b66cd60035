#pragma once
// A restore reads every bundle body twice: once as a string of its line, once as the JSON text it
// holds. The body the service stores, {"ciphertext":"…","format_version":n,"nonce":"…",
// "sha256":"…"} with strings of printable ASCII and no escapes and a small integer, is read here
// in one cheap pass instead.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace korvel::backup {

// The value the strict JSON reader gives for `body` when it has exactly that form; nothing for
// any other text, which then goes to the reader with its refusals.
std::optional<nlohmann::json> read_stored_body(std::string_view body);

}  // namespace korvel::backup
