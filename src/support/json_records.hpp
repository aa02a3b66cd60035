#pragma once
// The records layer over the JSON reader: decode_record reads one declared record (fixed field
// list, object or sequence form) through a JsonReader, with the record failures "missing field",
// "duplicate field", "unknown field", "invalid length".
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "support/json_reader.hpp"

namespace korvel::support {

// One field of a declared record.
struct RecordField {
  std::string_view name;
  // When absent the field keeps the value the caller prepared; otherwise absence is refused.
  bool optional = false;
};

// A declared record: its fields in declaration order and how it is read.
struct RecordLayout {
  std::string_view expecting;  // "struct Config": names the record in type refusals
  std::span<const RecordField> fields;
  bool deny_unknown_fields = false;  // else members with other keys are passed over
  bool accept_sequence = true;       // the field values as an array in declaration order
};

// Reads one record at the reader's position. read_field(i) must read the value of field i.
// Object form: any member order, each field at most once ("duplicate field `f`"), unknown keys
// refused or passed over, then the first absent required field in declaration order is refused
// ("missing field `f`"). Sequence form: values in declaration order; an array ending before a
// required field fails "invalid length N, expected <expecting> with K elements", one longer than
// the fields fails "trailing characters".
void decode_record(JsonReader& reader, const RecordLayout& layout, const std::function<void(std::size_t)>& read_field);

// "unknown field `f`, expected one of `a`, `b`, `c`" (also "expected `a`", "expected `a` or
// `b`", "there are no fields").
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> names);
// "unknown variant `v`, expected one of `A`, `B`, ..." with the same list forms.
std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> names);

}  // namespace korvel::support
