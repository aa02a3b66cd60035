/*
 * Writes text as JSON string literals. append_json_string copies unescaped bytes in runs and
 * escapes only quote, backslash and bytes below 0x20. json_string builds a fresh buffer through
 * it. Under InvalidUtf8::replace, malformed text is repaired first and then escaped by a recursive
 * call with the default keep mode, so the validity check runs only once.
 */
#include "support/json_writer.hpp"

#include "support/text.hpp"

namespace korvel::support {

void append_json_string(std::string& out, std::string_view text, InvalidUtf8 invalid) {
  // Bytes at or above 0x80 count as plain bytes in the loop below, so this is the only place where
  // malformed UTF-8 is handled.
  if (invalid == InvalidUtf8::replace && !is_valid_utf8(text)) {
    append_json_string(out, replace_invalid_utf8(text));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain run before this byte and restarts it just after. For "a\nb": "a" is
    // copied, "\\n" is written, run becomes 2, and the final append copies "b".
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

std::string json_string(std::string_view text, InvalidUtf8 invalid) {
  std::string out;
  // The two extra bytes are the quotes; any escapes grow the string past this.
  out.reserve(text.size() + 2);
  append_json_string(out, text, invalid);
  return out;
}

}  // namespace korvel::support
