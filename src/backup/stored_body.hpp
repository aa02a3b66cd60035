#pragma once
// A restore reads every bundle body twice: once as a string of its line, once as the JSON text it
// holds. A body in the form the service stores (domain/stored_body.hpp) is read in one cheap
// pass instead.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace korvel::backup {

// The value the strict JSON reader gives for `body` when it is in the stored form; nothing for
// any other text, which then goes to the reader with its refusals.
std::optional<nlohmann::json> stored_body_json(std::string_view body);

}  // namespace korvel::backup
