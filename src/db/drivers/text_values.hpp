#pragma once
// How the drivers hand out a text column. A large value (a bundle body) gets room after its end,
// so that a reply built around it, as a download adds its row's members to the stored body,
// grows in place instead of being copied into a second buffer of the same size.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::db {

inline constexpr std::size_t large_text = 64 * 1024;
inline constexpr std::size_t large_text_room = 1024;

inline std::string text_value(std::string_view text) {
  std::string out;
  out.reserve(text.size() + (text.size() >= large_text ? large_text_room : 0));
  out.assign(text);
  return out;
}

}  // namespace korvel::db
