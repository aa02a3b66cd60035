#pragma once
// The one strict JSON reader of the program. Settings, the pending-initialization record, request
// bodies and backup lines are all read through it so that every refusal reads alike: a fixed
// message followed by " at line L column C".
//
// JsonReader is a pull reader over bytes. It hands out scalars, containers and free-form values
// one at a time, refusing malformed JSON, non-UTF-8 strings and nesting past the depth limit.
// The records layer above it is json_records.hpp.
//
// Positions: L counts lines from 1; C is the number of bytes since the last line feed up to and
// including the byte where reading stopped (at end of input, the bytes consumed; an empty input is
// "line 1 column 0").
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/failure.hpp"

namespace korvel::support {

// A refusal of the reader. what()/message() is the full text with its position.
class JsonError : public Failure {
 public:
  // syntax: malformed JSON (also depth, UTF-8, trailing text); eof: input ended inside a value;
  // data: well-formed JSON that the record being read refuses (types, ranges, fields, lengths).
  enum class Category { syntax, eof, data };

  JsonError(std::string text, std::size_t line, std::size_t column, Category category, std::string path);

  const std::string& text() const noexcept { return text_; }  // without the position
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  Category category() const noexcept { return category_; }
  // Dotted member path below the top level where the refusal arose ("config.backup_hours",
  // "config.6" in a sequence form); empty at the top level.
  const std::string& path() const noexcept { return path_; }

  // The same refusal reported at another position (for text re-read out of a larger document).
  JsonError at(std::size_t line, std::size_t column) const;

 private:
  std::string text_;
  std::size_t line_;
  std::size_t column_;
  Category category_;
  std::string path_;
};

enum class JsonKind { null, boolean, number, string, array, object, end, other };

struct JsonOptions {
  // Arrays and objects may nest this many levels, the outermost value counting as the first;
  // one level more fails with "recursion limit exceeded", for values passed over by
  // skip_value() as well.
  int max_depth = 127;
  // Free-form objects (read_value) refuse a repeated key with "duplicate field `k`".
  bool refuse_duplicate_keys = true;
  // skip_value() checks the grammar only: what it passes over nests without limit and may
  // repeat keys (backup lines ignore unknown members whatever they hold).
  bool free_skips = false;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text, JsonOptions options = {});

  // Skips whitespace and tells the kind of the next value by its first byte.
  JsonKind peek_kind();

  // Scalars. A value of another kind fails "invalid type: <found>, expected <expected>"; an
  // integer outside the range fails "invalid value: integer `n`, expected <expected>"; a number
  // with a fraction or exponent, or beyond 64 bits, is a floating point value and a wrong kind.
  std::string read_string(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  std::uint64_t read_u64(std::string_view expected = "u64");
  std::int64_t read_i64(std::string_view expected = "i64");
  std::uint32_t read_u32(std::string_view expected = "u32");

  // Any JSON value, parsed whole (depth counted) into a free-form value.
  nlohmann::json read_value();
  // Any JSON value, parsed whole (depth counted, strings validated) and returned as its raw text.
  std::string_view capture_value();
  // Any JSON value, passed over: checked exactly as read_value() checks it, nothing kept.
  void skip_value();

  // Containers. begin_object/begin_array/begin_record enter the next value (counting a level);
  // any other kind fails as an invalid type with `expected`.
  void begin_object(std::string_view expected);
  void begin_array(std::string_view expected);
  // An object or an array; true for an object.
  bool begin_record(std::string_view expected);
  // Inside an object: the next member's key, or nullopt at the closing brace (left for
  // end_object). The member's value must be read next.
  std::optional<std::string> next_key();
  // Inside an array: whether another element follows (it must be read next).
  bool next_element();
  // Leave the innermost container: its closing bracket must come next.
  void end_object();
  void end_array();

  // After the top-level value: only whitespace may follow ("trailing characters").
  void finish();

  // A record-level refusal inside the innermost container, positioned where the container's end
  // would be checked.
  [[noreturn]] void fail_in_container(std::string text);
  // Consumes the next value's first token and fails "invalid type: <found>, expected <expected>".
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // A content refusal positioned at the current byte.
  [[noreturn]] void fail_data(std::string text);

  // Member path kept for the refusals (see JsonError::path).
  class PathScope {
   public:
    PathScope(JsonReader& reader, std::string segment);
    ~PathScope();
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

   private:
    JsonReader& reader_;
  };

 private:
  struct Number;
  struct Frame {
    bool object;
    bool first;
  };

  std::optional<unsigned char> peek() const;
  unsigned char peek_or_null() const;
  std::optional<unsigned char> next();
  std::optional<unsigned char> skip_whitespace();
  void consume_pending_colon();
  void enter(bool object);
  void leave();

  Number parse_integer(bool positive, std::size_t start);
  Number parse_float_tail(bool positive, std::size_t start, bool nonzero);
  void parse_exponent(bool nonzero);
  Number finish_float(bool positive, std::size_t start);
  void parse_ident(std::string_view rest);
  std::string parse_string();
  void pass_string();
  void read_string(std::string* out);
  void parse_escape(std::string& out);
  void parse_unicode_escape(std::string& out);
  std::uint16_t decode_hex_escape();
  void parse_any(nlohmann::json* out);
  void pass_over_value();
  Number parse_number_token();

  [[noreturn]] void fail_number(const Number& number, std::string_view expected);
  JsonError error_at(std::size_t index, const char* code) const;
  JsonError error(const char* code) const;
  JsonError peek_error(const char* code) const;

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_;
  bool refuse_duplicate_keys_;
  bool free_skips_;
  bool colon_pending_ = false;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;
};

// A whole text holding exactly one JSON value (whitespace around it allowed).
nlohmann::json parse_json_strict(std::string_view text, JsonOptions options = {});

// Reads a whole text with `read` and refuses anything but whitespace after it.
template <class Read>
auto read_whole(std::string_view text, Read&& read, JsonOptions options = {}) {
  JsonReader reader(text, options);
  auto value = read(reader);
  reader.finish();
  return value;
}

}  // namespace korvel::support
