/*
 * A pull-style JSON reader over a string view. Callers step through objects and arrays with
 * begin_*, next_key or next_element, and end_*, and read scalars with typed read_* methods, while
 * parse_any builds whole nlohmann::json values. The position lives in index_, open containers in
 * frames_, the nesting budget in remaining_depth_, and the keys and indices leading to the current
 * value in path_ for messages. After next_key the colon is left to colon_pending_, so every value
 * reader must first call consume_pending_colon. Refusals are thrown as JsonError with line,
 * column, category and path.
 */
#include "support/json_reader.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <nlohmann/json.hpp>

#include "support/text.hpp"

namespace korvel::support {

namespace {

// Where a run of bytes that end no string (a quote, a backslash, a control character) stops,
// eight bytes at a time: the ciphertext of a bundle is one string of up to 70 MB. A word holds
// a byte below 0x20 when (w - 0x20*ones) & ~w & highs is non-zero, a byte equal to c when
// w ^ c*ones has a zero byte. The last word that holds one is left to the byte loop.
std::size_t plain_run_end(std::string_view text, std::size_t at) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  // Stopping early costs nothing, because read_string's byte loop re-checks every byte from the
  // returned position. This scan only has to avoid passing a quote, backslash or control byte.
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t w;
    // memcpy avoids an unaligned load. Byte order does not matter, since the test only asks
    // whether some byte matches.
    std::memcpy(&w, text.data() + at, 8);
    const std::uint64_t q = w ^ (ones * '"');
    const std::uint64_t b = w ^ (ones * '\\');
    if ((((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs) break;
  }
  return at;
}

// error_at classifies any text that begins with "EOF" as an end-of-input error, so the first four
// texts must keep that prefix.
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidUnicode = "invalid unicode code point";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Encodes a code point as 1 to 4 UTF-8 bytes; for example, U+00E9 gives 0xC3 0xA9. The only caller
// passes a non-surrogate BMP value or a combined pair of at most 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A found text as the refusals show it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted_for_message(std::string_view s) {
  std::string out = "\"";
  std::size_t at = 0;
  CodePoint step{};
  while (at < s.size()) {
    const std::size_t i = at;
    // A negative step.value is taken as a malformed sequence.
    next_code_point(s, at, step);
    // A malformed sequence is shown a byte at a time, each byte as its own value.
    if (step.value < 0) at = i + 1;
    const std::uint32_t cp = step.value < 0 ? static_cast<unsigned char>(s[i]) : static_cast<std::uint32_t>(step.value);
    const std::size_t n = at - i;
    switch (cp) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
          out += buffer;
        } else {
          out.append(s.substr(i, n));
        }
    }
  }
  out += '"';
  return out;
}

// Shortest digits that read back to the same double, written out without an exponent and with
// ".0" when there is no fraction.
std::string float_text(double value) {
  char buffer[64];
  // The scientific form gives the shortest round-tripping digits plus an exponent. For example,
  // 150 gives "1.5e+02": the digits are "15", the point is at 3, and because 3 >= 2 the result is
  // "150.0".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view s(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (!s.empty() && s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is stepped over here.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const auto count = static_cast<long>(digits.size());
  // Zero prints as "0.0", and -0.0 as "-0.0" because its sign was already written.
  if (digits == "0") {
    out += "0.0";
  } else if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// strtod in the "C" locale whatever the process locale is.
double parse_double(const std::string& token) {
  // A separate "C" locale object keeps strtod from following the process's LC_NUMERIC, where a
  // comma might be the decimal point, without changing the global locale.
  locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  double value = strtod_l(token.c_str(), nullptr, c_locale);
  freelocale(c_locale);
  return value;
}

// Joins the segments with dots, so {"items","3","name"} becomes "items.3.name".
std::string joined_path(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& segment : path) {
    if (!out.empty()) out += '.';
    out += segment;
  }
  return out;
}

}  // namespace

// ---- JsonError ----

JsonError::JsonError(std::string text, std::size_t line, std::size_t column, Category category, std::string path)
    : Failure(text + " at line " + std::to_string(line) + " column " + std::to_string(column)),
      text_(std::move(text)),
      line_(line),
      column_(column),
      category_(category),
      path_(std::move(path)) {}

// Rebuilds the message for the new line and column and keeps the text, category and path.
JsonError JsonError::at(std::size_t line, std::size_t column) const {
  return JsonError(text_, line, column, category_, path_);
}

// ---- JsonReader ----

struct JsonReader::Number {
  // u64 holds non-negative integers that fit 64 bits, and i64 holds negative integers down to
  // -2^63. Everything else, including "-0", fractions, exponents and larger magnitudes, is f64.
  enum class Kind { u64, i64, f64 } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // This produces the "found" half of the invalid type and invalid value messages.
  std::string describe() const {
    switch (kind) {
      case Kind::u64:
        return "integer `" + std::to_string(u) + "`";
      case Kind::i64:
        return "integer `" + std::to_string(i) + "`";
      case Kind::f64:
        break;
    }
    return "floating point `" + float_text(f) + "`";
  }
};

// The budget is one more than max_depth because enter decrements before testing for zero. With
// max_depth 2 the budget is 3, and the third nested bracket brings it to 0 and is refused.
JsonReader::JsonReader(std::string_view text, JsonOptions options)
    : text_(text),
      remaining_depth_(options.max_depth + 1),
      refuse_duplicate_keys_(options.refuse_duplicate_keys),
      free_skips_(options.free_skips) {}

// Pushes on construction and pops on destruction, so path_ stays balanced even when a nested read
// throws. The thrown error has already copied the path by then.
JsonReader::PathScope::PathScope(JsonReader& reader, std::string segment) : reader_(reader) {
  reader_.path_.push_back(std::move(segment));
}

JsonReader::PathScope::~PathScope() { reader_.path_.pop_back(); }

std::optional<unsigned char> JsonReader::peek() const {
  if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
  return std::nullopt;
}

unsigned char JsonReader::peek_or_null() const { return peek().value_or(0); }

std::optional<unsigned char> JsonReader::next() {
  auto c = peek();
  if (c) ++index_;
  return c;
}

// Only space, newline, tab and carriage return count as whitespace. The next byte is returned
// without being consumed.
std::optional<unsigned char> JsonReader::skip_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
  return peek();
}

// The line is one plus the newlines before the start of the index's line. The column is the byte
// offset of index within its line, which makes peek_error 1-based. In "[1,x]", peeking at x
// (offset 3) gives column 4.
JsonError JsonReader::error_at(std::size_t index, const char* code) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_feed = before.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text_[i] == '\n') ++line;
  }
  const std::string_view text(code);
  const auto category = text.starts_with("EOF") ? JsonError::Category::eof : JsonError::Category::syntax;
  return JsonError(std::string(text), line, index - line_start, category, joined_path(path_));
}

// At the bytes consumed so far.
JsonError JsonReader::error(const char* code) const { return error_at(index_, code); }

// Including the byte looked at but not consumed.
JsonError JsonReader::peek_error(const char* code) const { return error_at(std::min(text_.size(), index_ + 1), code); }

// error_at is used here only to work out the line, column and path at the current position. The
// thrown error gets the data category and the given text.
void JsonReader::fail_data(std::string text) {
  JsonError located = error_at(index_, "");
  throw JsonError(std::move(text), located.line(), located.column(), JsonError::Category::data, located.path());
}

void JsonReader::fail_in_container(std::string text) {
  // Positioned as if the container's end had been checked, which passes over whitespace and a
  // closing bracket.
  if (!frames_.empty()) {
    auto c = skip_whitespace();
    if (frames_.back().object) {
      if (c == '}') ++index_;
    } else if (c == ']') {
      ++index_;
    } else if (c == ',') {
      ++index_;
      skip_whitespace();
    }
  }
  fail_data(std::move(text));
}

// The flag is cleared before the colon is checked, so each key's colon is looked for only once.
void JsonReader::consume_pending_colon() {
  if (!colon_pending_) return;
  colon_pending_ = false;
  auto c = skip_whitespace();
  if (!c) throw peek_error(kEofObject);
  if (*c != ':') throw peek_error(kExpectedColon);
  ++index_;
}

// Consumes a pending colon but never the value's first byte, so the caller can go on to the
// matching read_* call. other means a byte that can start no JSON value.
JsonKind JsonReader::peek_kind() {
  consume_pending_colon();
  auto c = skip_whitespace();
  if (!c) return JsonKind::end;
  switch (*c) {
    case 'n':
      return JsonKind::null;
    case 't':
    case 'f':
      return JsonKind::boolean;
    case '"':
      return JsonKind::string;
    case '[':
      return JsonKind::array;
    case '{':
      return JsonKind::object;
    default:
      return *c == '-' || is_digit(*c) ? JsonKind::number : JsonKind::other;
  }
}

// Checks the rest of a literal after its first byte has been consumed. A text that ends early,
// such as "nul", fails as end of input while parsing a value.
void JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next();
    if (!c) throw error(kEofValue);
    if (*c != static_cast<unsigned char>(expected)) throw error(kExpectedIdent);
  }
}

// ---- numbers ----

JsonReader::Number JsonReader::parse_number_token() {
  // The start is kept so that finish_float can reread the whole token, minus sign included.
  const std::size_t start = index_;
  if (peek() == '-') {
    ++index_;
    return parse_integer(false, start);
  }
  return parse_integer(true, start);
}

JsonReader::Number JsonReader::parse_integer(bool positive, std::size_t start) {
  auto c = next();
  if (!c) throw error(kEofValue);
  std::uint64_t significand = 0;
  if (*c == '0') {
    // A leading zero may not be followed by a digit, so "01" is refused.
    if (is_digit(peek_or_null())) throw peek_error(kInvalidNumber);
  } else if (*c >= '1' && *c <= '9') {
    significand = *c - '0';
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    while (is_digit(peek_or_null())) {
      const std::uint64_t digit = peek_or_null() - '0';
      // significand*10+digit exceeds 64 bits exactly when significand > max/10, or when it equals
      // max/10 and the digit exceeds max%10 (5). So 18446744073709551616 switches to floating
      // point at its last digit.
      if (significand >= max / 10 && (significand > max / 10 || digit > max % 10)) {
        // Past 64 bits the number is read as floating point.
        while (is_digit(peek_or_null())) ++index_;
        return parse_float_tail(positive, start, true);
      }
      ++index_;
      significand = significand * 10 + digit;
    }
  } else {
    throw error(kInvalidNumber);
  }
  const unsigned char after = peek_or_null();
  // The last argument records whether a nonzero digit has been seen so far. parse_exponent uses it
  // to decide whether an enormous exponent overflows.
  if (after == '.' || after == 'e' || after == 'E') return parse_float_tail(positive, start, significand != 0);
  Number number{};
  if (positive) {
    number.kind = Number::Kind::u64;
    number.u = significand;
  } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    // "-0" and integers below the signed range are floating point.
    number.kind = Number::Kind::f64;
    number.f = -static_cast<double>(significand);
  } else {
    number.kind = Number::Kind::i64;
    number.i = static_cast<std::int64_t>(~significand + 1);
  }
  return number;
}

// A fraction needs at least one digit. "1.x" is refused as an invalid number, and "1." at the end
// of the text as end of input.
JsonReader::Number JsonReader::parse_float_tail(bool positive, std::size_t start, bool nonzero) {
  if (peek_or_null() == '.') {
    ++index_;
    std::size_t digits = 0;
    while (is_digit(peek_or_null())) {
      if (peek_or_null() != '0') nonzero = true;
      ++index_;
      ++digits;
    }
    if (digits == 0) throw peek_error(peek() ? kInvalidNumber : kEofValue);
  }
  const unsigned char c = peek_or_null();
  if (c == 'e' || c == 'E') parse_exponent(nonzero);
  return finish_float(positive, start);
}

// Only validates and consumes the exponent; strtod computes the value. Once the exponent passes
// the int32 maximum, a nonzero number with a positive exponent is refused as out of range.
// Otherwise, with a zero mantissa or a negative exponent, the rest of the digits are skipped and
// strtod evaluates the token.
void JsonReader::parse_exponent(bool nonzero) {
  ++index_;
  bool positive_exponent = true;
  if (peek_or_null() == '+') {
    ++index_;
  } else if (peek_or_null() == '-') {
    ++index_;
    positive_exponent = false;
  }
  auto c = next();
  if (!c) throw error(kEofValue);
  if (!is_digit(*c)) throw error(kInvalidNumber);
  std::int64_t exponent = *c - '0';
  while (is_digit(peek_or_null())) {
    exponent = exponent * 10 + (peek_or_null() - '0');
    ++index_;
    if (exponent > std::numeric_limits<std::int32_t>::max()) {
      if (nonzero && positive_exponent) throw error(kNumberOutOfRange);
      while (is_digit(peek_or_null())) ++index_;
      return;
    }
  }
}

JsonReader::Number JsonReader::finish_float(bool, std::size_t start) {
  Number number{};
  number.kind = Number::Kind::f64;
  number.f = parse_double(std::string(text_.substr(start, index_ - start)));
  // An exponent within int32 can still overflow a double, as "1e400" does, and that is refused
  // here.
  if (std::isinf(number.f)) throw error(kNumberOutOfRange);
  return number;
}

// A float is the wrong type, while an integer out of range is a wrong value. A read_u32 of
// 5000000000 gives "invalid value: integer `5000000000`", and of 1.5 gives "invalid type: floating
// point `1.5`".
void JsonReader::fail_number(const Number& number, std::string_view expected) {
  if (number.kind == Number::Kind::f64) {
    fail_data("invalid type: " + number.describe() + ", expected " + std::string(expected));
  }
  fail_data("invalid value: " + number.describe() + ", expected " + std::string(expected));
}

// ---- strings ----

std::string JsonReader::parse_string() {
  std::string out;
  read_string(&out);
  return out;
}

// The same checks and refusals, keeping nothing: a large string passed over is not copied.
void JsonReader::pass_string() { read_string(nullptr); }

// Escapes always stand for whole characters, so the text is well-formed UTF-8 exactly when
// every stretch between escapes is; the refusal waits for the closing quote all the same.
void JsonReader::read_string(std::string* out) {
  // Escapes decode into this scratch string when there is no output string. It is cleared before
  // each escape, so it never grows past one character.
  std::string passed_escape;
  bool well_formed = true;
  std::size_t start = index_;
  while (true) {
    // The word scan skips most of a long plain run; the byte loop after it finds the exact
    // stopping byte.
    index_ = plain_run_end(text_, index_);
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) throw error(kEofString);
    const char c = text_[index_];
    if (c == '"' || c == '\\') {
      const std::string_view stretch = text_.substr(start, index_ - start);
      // A stretch always ends at an ASCII quote or backslash, so no multi-byte sequence is split
      // between stretches and checking each stretch on its own is enough.
      well_formed = well_formed && is_valid_utf8(stretch);
      if (out != nullptr) out->append(stretch);
      ++index_;
      if (c == '"') {
        if (!well_formed) throw error(kInvalidUnicode);
        return;
      }
      passed_escape.clear();
      parse_escape(out != nullptr ? *out : passed_escape);
      start = index_;
    } else {
      // The control byte is consumed first, so the error column points at the byte itself.
      ++index_;
      throw error(kControlCharacter);
    }
  }
}

void JsonReader::parse_escape(std::string& out) {
  auto c = next();
  if (!c) throw error(kEofString);
  switch (*c) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case '/':
      out += '/';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u':
      parse_unicode_escape(out);
      break;
    default:
      throw error(kInvalidEscape);
  }
}

std::uint16_t JsonReader::decode_hex_escape() {
  // Fewer than four bytes left is reported as end of input at the end of the text.
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    throw error(kEofString);
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_digit_value(text_[index_]);
    ++index_;
    // The index moves past each hex byte before it is checked, so the column points at the bad
    // digit.
    if (v < 0) throw error(kInvalidEscape);
    n = static_cast<std::uint16_t>((n << 4) + v);
  }
  return n;
}

void JsonReader::parse_unicode_escape(std::string& out) {
  const std::uint16_t n1 = decode_hex_escape();
  // A trailing surrogate is refused when no leading one comes before it.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) throw error(kLoneLeadingSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (char expected : {'\\', 'u'}) {
    auto c = peek();
    if (!c) throw error(kEofString);
    ++index_;
    if (*c != static_cast<unsigned char>(expected)) throw error(kUnexpectedEndOfHex);
  }
  const std::uint16_t n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(kLoneLeadingSurrogate);
  append_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// ---- scalars ----

std::string JsonReader::read_string(std::string_view expected) {
  consume_pending_colon();
  auto c = skip_whitespace();
  if (!c) throw peek_error(kEofValue);
  // A value of another kind goes to fail_invalid_type, which reads that value in order to name it
  // in the message.
  if (*c != '"') fail_invalid_type(expected);
  ++index_;
  return parse_string();
}

bool JsonReader::read_bool(std::string_view expected) {
  consume_pending_colon();
  auto c = skip_whitespace();
  if (!c) throw peek_error(kEofValue);
  if (*c == 't') {
    ++index_;
    parse_ident("rue");
    return true;
  }
  if (*c == 'f') {
    ++index_;
    parse_ident("alse");
    return false;
  }
  fail_invalid_type(expected);
}

std::uint64_t JsonReader::read_u64(std::string_view expected) {
  consume_pending_colon();
  auto c = skip_whitespace();
  if (!c) throw peek_error(kEofValue);
  // Any token that starts like a number is parsed first; the range and kind checks come after.
  if (*c != '-' && !is_digit(*c)) fail_invalid_type(expected);
  const Number number = parse_number_token();
  if (number.kind != Number::Kind::u64) fail_number(number, expected);
  return number.u;
}

std::int64_t JsonReader::read_i64(std::string_view expected) {
  consume_pending_colon();
  auto c = skip_whitespace();
  if (!c) throw peek_error(kEofValue);
  if (*c != '-' && !is_digit(*c)) fail_invalid_type(expected);
  const Number number = parse_number_token();
  // Negative integers come as i64, and non-negative ones up to the int64 maximum are accepted from
  // u64. "-0" is f64, so it fails as invalid type with "floating point `-0.0`".
  if (number.kind == Number::Kind::i64) return number.i;
  if (number.kind == Number::Kind::u64 &&
      number.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(number.u);
  }
  fail_number(number, expected);
}

std::uint32_t JsonReader::read_u32(std::string_view expected) {
  consume_pending_colon();
  auto c = skip_whitespace();
  if (!c) throw peek_error(kEofValue);
  if (*c != '-' && !is_digit(*c)) fail_invalid_type(expected);
  const Number number = parse_number_token();
  // Anything but a u64 of at most 4294967295 is refused.
  if (number.kind != Number::Kind::u64 || number.u > std::numeric_limits<std::uint32_t>::max()) {
    fail_number(number, expected);
  }
  return static_cast<std::uint32_t>(number.u);
}

// Scalars are consumed so that the error is placed after the found value. An array or object is
// named without being read, so its error is placed before the bracket.
void JsonReader::fail_invalid_type(std::string_view expected) {
  consume_pending_colon();
  std::string found;
  switch (skip_whitespace().value_or(0)) {
    case 'n':
      ++index_;
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      ++index_;
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      ++index_;
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '"':
      ++index_;
      found = "string " + quoted_for_message(parse_string());
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (peek() && (*peek() == '-' || is_digit(*peek()))) {
        found = parse_number_token().describe();
        break;
      }
      // A byte that starts no value is a syntax error, not a type mismatch.
      throw peek_error(kExpectedValue);
  }
  fail_data("invalid type: " + found + ", expected " + std::string(expected));
}

// ---- containers ----

void JsonReader::enter(bool object) {
  // The depth is checked before the bracket is consumed, so a recursion-limit error points at that
  // bracket.
  if (--remaining_depth_ == 0) throw peek_error(kRecursionLimit);
  ++index_;
  frames_.push_back(Frame{object, true});
}

void JsonReader::leave() {
  frames_.pop_back();
  ++remaining_depth_;
}

// Accepts either an object or an array and returns true for an object, so the caller can read the
// record by key or by position.
bool JsonReader::begin_record(std::string_view expected) {
  consume_pending_colon();
  auto c = skip_whitespace();
  if (!c) throw peek_error(kEofValue);
  if (*c != '{' && *c != '[') fail_invalid_type(expected);
  enter(*c == '{');
  return frames_.back().object;
}

void JsonReader::begin_object(std::string_view expected) {
  consume_pending_colon();
  auto c = skip_whitespace();
  if (!c) throw peek_error(kEofValue);
  if (*c != '{') fail_invalid_type(expected);
  enter(true);
}

void JsonReader::begin_array(std::string_view expected) {
  consume_pending_colon();
  auto c = skip_whitespace();
  if (!c) throw peek_error(kEofValue);
  if (*c != '[') fail_invalid_type(expected);
  enter(false);
}

std::optional<std::string> JsonReader::next_key() {
  Frame& frame = frames_.back();
  auto c = skip_whitespace();
  // '}' is left unconsumed, because end_object consumes it and gives back the depth level.
  if (c == '}') return std::nullopt;
  // frame.first separates the first member, which may have no comma before it, from later ones,
  // which must have one. So "{,}" falls through to the key must be a string refusal.
  if (c == ',' && !frame.first) {
    ++index_;
    c = skip_whitespace();
  } else if (c) {
    if (!frame.first) throw peek_error(kExpectedObjectCommaOrEnd);
    frame.first = false;
  } else {
    throw peek_error(kEofObject);
  }
  if (!c) throw peek_error(kEofValue);
  if (*c == '"') {
    ++index_;
    std::string key = parse_string();
    // The colon is left for whatever reads the member's value next.
    colon_pending_ = true;
    return key;
  }
  // A comma followed by '}', as in {"a":1,}, is refused as a trailing comma.
  if (*c == '}') throw peek_error(kTrailingComma);
  throw peek_error(kKeyMustBeString);
}

bool JsonReader::next_element() {
  Frame& frame = frames_.back();
  auto c = skip_whitespace();
  if (c == ']') return false;
  if (c == ',' && !frame.first) {
    ++index_;
    c = skip_whitespace();
  } else if (c) {
    if (!frame.first) throw peek_error(kExpectedListCommaOrEnd);
    frame.first = false;
  } else {
    throw peek_error(kEofList);
  }
  if (!c) throw peek_error(kEofValue);
  // After a comma, ']' means "[1,]", which is refused as a trailing comma.
  if (*c == ']') throw peek_error(kTrailingComma);
  return true;
}

void JsonReader::end_object() {
  auto c = skip_whitespace();
  if (!c) throw peek_error(kEofObject);
  // In normal flow this runs after next_key has returned nothing, so any byte other than '}' is
  // reported as trailing characters or, for a comma, a trailing comma.
  if (*c == ',') throw peek_error(kTrailingComma);
  if (*c != '}') throw peek_error(kTrailingCharacters);
  ++index_;
  leave();
}

void JsonReader::end_array() {
  auto c = skip_whitespace();
  if (!c) throw peek_error(kEofList);
  if (*c == ',') {
    ++index_;
    // The byte after the comma tells a trailing comma apart from elements the caller never read.
    throw peek_error(skip_whitespace() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  if (*c != ']') throw peek_error(kTrailingCharacters);
  ++index_;
  leave();
}

void JsonReader::finish() {
  // Only whitespace may follow the top-level value.
  if (skip_whitespace()) throw peek_error(kTrailingCharacters);
}

// ---- whole values ----

void JsonReader::parse_any(nlohmann::json* out) {
  // Builds the value in out, or only validates when out is null. Nesting is limited by enter on
  // each bracket.
  auto c = skip_whitespace();
  if (!c) throw peek_error(kEofValue);
  switch (*c) {
    case 'n':
      ++index_;
      parse_ident("ull");
      if (out) *out = nullptr;
      return;
    case 't':
      ++index_;
      parse_ident("rue");
      if (out) *out = true;
      return;
    case 'f':
      ++index_;
      parse_ident("alse");
      if (out) *out = false;
      return;
    case '"':
      ++index_;
      if (out) {
        *out = parse_string();
      } else {
        pass_string();
      }
      return;
    case '[': {
      enter(false);
      if (out) *out = nlohmann::json::array();
      for (std::size_t i = 0; next_element(); ++i) {
        PathScope scope(*this, std::to_string(i));
        if (out) {
          // Each element gets a null slot first and is parsed into it in place, so nested values
          // are not copied.
          out->push_back(nullptr);
          parse_any(&out->back());
        } else {
          parse_any(nullptr);
        }
      }
      end_array();
      return;
    }
    case '{': {
      enter(true);
      if (out) *out = nlohmann::json::object();
      while (auto key = next_key()) {
        // Duplicates can be found only while building, since the keys seen are those already in
        // *out.
        if (out && refuse_duplicate_keys_ && out->contains(*key)) fail_in_container("duplicate field `" + *key + "`");
        PathScope scope(*this, *key);
        consume_pending_colon();
        // operator[] creates the member. When duplicates are not refused, a repeated key
        // overwrites the earlier value.
        parse_any(out ? &(*out)[*key] : nullptr);
      }
      end_object();
      return;
    }
    default:
      break;
  }
  if (*c != '-' && !is_digit(*c)) throw peek_error(kExpectedValue);
  const Number number = parse_number_token();
  if (!out) return;
  switch (number.kind) {
    case Number::Kind::u64:
      *out = number.u;
      break;
    case Number::Kind::i64:
      *out = number.i;
      break;
    case Number::Kind::f64:
      *out = number.f;
      break;
  }
}

nlohmann::json JsonReader::read_value() {
  consume_pending_colon();
  nlohmann::json value;
  parse_any(&value);
  return value;
}

// Returns a view into the reader's text spanning exactly the value, without leading whitespace, so
// it stays valid only as long as that text.
std::string_view JsonReader::capture_value() {
  consume_pending_colon();
  skip_whitespace();
  const std::size_t start = index_;
  parse_any(nullptr);
  return text_.substr(start, index_ - start);
}

void JsonReader::skip_value() {
  consume_pending_colon();
  if (free_skips_) {
    pass_over_value();
    return;
  }
  // Read whole and dropped, so that a member passed over is refused exactly where the same
  // member read as a value would be (repeated keys included).
  nlohmann::json dropped;
  parse_any(&dropped);
}

// The grammar and texts of parse_any, iteratively and without the depth count, keeping nothing.
void JsonReader::pass_over_value() {
  // base marks the caller's open containers, so the loop stops when nesting returns to them.
  // Frames are pushed without enter, so no depth limit applies. end_object and end_array still
  // give levels back, which is why the budget is restored before returning.
  const std::size_t base = frames_.size();
  const int depth = remaining_depth_;
  while (true) {
    auto c = skip_whitespace();
    if (!c) throw peek_error(kEofValue);
    switch (*c) {
      case 'n':
        ++index_;
        parse_ident("ull");
        break;
      case 't':
        ++index_;
        parse_ident("rue");
        break;
      case 'f':
        ++index_;
        parse_ident("alse");
        break;
      case '"':
        ++index_;
        pass_string();
        break;
      case '[':
      case '{':
        ++index_;
        frames_.push_back(Frame{*c == '{', true});
        break;
      default:
        if (*c != '-' && !is_digit(*c)) throw peek_error(kExpectedValue);
        parse_number_token();
    }
    // Close what has ended; stop before the next value to read, or when the outermost is done.
    while (frames_.size() > base) {
      if (frames_.back().object) {
        if (next_key()) {
          consume_pending_colon();
          break;
        }
        end_object();
      } else {
        if (next_element()) break;
        end_array();
      }
    }
    if (frames_.size() == base) {
      remaining_depth_ = depth;  // end_object/end_array gave back levels never taken
      return;
    }
  }
}

nlohmann::json parse_json_strict(std::string_view text, JsonOptions options) {
  // The text must be exactly one value plus whitespace; any trailing bytes are refused by finish.
  JsonReader reader(text, options);
  nlohmann::json value = reader.read_value();
  reader.finish();
  return value;
}

}  // namespace korvel::support
