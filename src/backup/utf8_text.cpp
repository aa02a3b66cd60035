#include "backup/utf8_text.hpp"

namespace korvel::backup {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  support::CodePoint cp{};
  while (support::next_code_point(bytes, at, cp)) {
    if (cp.value >= 0) {
      out.append(cp.bytes);
      continue;
    }
    // A sequence cut short counts once per byte it took, not once as a whole.
    for (std::size_t i = 0; i < cp.bytes.size(); ++i) out.append("\xEF\xBF\xBD");
  }
  return out;
}

}  // namespace korvel::backup
