// The records layer over the JSON reader: declared records read field by field, and the texts
// of their refusals.
#include "support/json_records.hpp"

#include <string>
#include <vector>

namespace korvel::support {

namespace {

// Joins the names in backticks: two give "`a` or `b`", three or more give "one of `a`, `b`, `c`",
// one gives just "`a`", and none gives an empty string, which both callers avoid by answering the
// empty case themselves.
std::string name_list(std::span<const std::string_view> names) {
  const auto quoted = [](std::string& out, std::string_view name) { out.append("`").append(name).append("`"); };
  std::string out;
  if (names.size() == 2) {
    quoted(out, names[0]);
    out += " or ";
    quoted(out, names[1]);
    return out;
  }
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    quoted(out, names[i]);
  }
  return out;
}

}  // namespace

std::string unknown_field_text(std::string_view key, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
  return "unknown field `" + std::string(key) + "`, expected " + name_list(names);
}

std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant `" + std::string(variant) + "`, there are no variants";
  return "unknown variant `" + std::string(variant) + "`, expected " + name_list(names);
}

void decode_record(JsonReader& reader, const RecordLayout& layout, const std::function<void(std::size_t)>& read_field) {
  const std::size_t count = layout.fields.size();
  bool object = true;
  if (layout.accept_sequence) {
    object = reader.begin_record(layout.expecting);
  } else {
    reader.begin_object(layout.expecting);
  }
  // In the sequence form, array elements are matched to fields by position.
  if (!object) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!reader.next_element()) {
        // If the array ends at element i, any required field at index i or later refuses with
        // length i. With three fields of which only the last is optional, [x, y] stops at i = 2,
        // finds field 2 optional, and is accepted.
        for (std::size_t j = i; j < count; ++j) {
          if (!layout.fields[j].optional) {
            reader.fail_in_container("invalid length " + std::to_string(i) + ", expected " +
                                     std::string(layout.expecting) + " with " + std::to_string(count) + " elements");
          }
        }
        break;
      }
      // The element index becomes the path segment, giving paths like "config.6".
      JsonReader::PathScope scope(reader, std::to_string(i));
      read_field(i);
    }
    // end_array needs the closing bracket here, so an array with more elements than fields is
    // refused at this call.
    reader.end_array();
    return;
  }
  std::vector<bool> seen(count, false);
  while (auto key = reader.next_key()) {
    std::size_t index = count;
    // This is a linear scan over the declared names; the last matching name wins.
    for (std::size_t i = 0; i < count; ++i) {
      if (layout.fields[i].name == *key) index = i;
    }
    if (index == count) {
      if (layout.deny_unknown_fields) {
        std::vector<std::string_view> names;
        for (const auto& field : layout.fields) names.push_back(field.name);
        reader.fail_in_container(unknown_field_text(*key, names));
      }
      // A skipped unknown member is still given its key as a path segment, so a refusal inside it
      // (grammar or depth) names that key.
      JsonReader::PathScope scope(reader, *key);
      reader.skip_value();
      continue;
    }
    if (seen[index]) reader.fail_in_container("duplicate field `" + *key + "`");
    seen[index] = true;
    JsonReader::PathScope scope(reader, *key);
    read_field(index);
  }
  // The fields are checked in declaration order after the last member, so the first absent
  // required field is the one reported.
  for (std::size_t i = 0; i < count; ++i) {
    if (!seen[i] && !layout.fields[i].optional) {
      reader.fail_in_container("missing field `" + std::string(layout.fields[i].name) + "`");
    }
  }
  reader.end_object();
}

}  // namespace korvel::support
