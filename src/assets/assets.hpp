#pragma once
// The web console and setup files, compiled into the program from the assets directory.
#include <optional>
#include <string_view>

namespace korvel::assets {

// Looks up an embedded file by its path below assets/, written with a leading slash
// ("/app.css"). The bytes live for the whole process.
std::optional<std::string_view> find(std::string_view name);

}  // namespace korvel::assets
