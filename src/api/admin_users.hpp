#pragma once
// The user search of the admin list and the path of one account's routes.
#include <optional>
#include <string>
#include <string_view>

namespace korvel::api {

// The "q" text: cleaned to 80 characters and lower-cased.
std::optional<std::string> query_text_param(const std::optional<std::string>& text);
// Every `c` preceded by "!".
std::string escape_like(std::string_view text, char c);
// The LIKE pattern of a search text, for ESCAPE '!'.
std::string search_pattern(std::string_view q);

// The path below "/admin/api/users/": the id segment and the action segment ("" when absent).
struct UserPath {
  std::string id;
  std::string action;
};
UserPath split_user_path(std::string_view rest);

}  // namespace korvel::api
