// Backup lines: the compact writer and the tolerant-but-strict reader.
#include "backup/record.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "support/json_reader.hpp"
#include "support/json_records.hpp"

namespace korvel::backup {
namespace {

using support::JsonError;
using support::JsonKind;
using support::JsonReader;
using support::RecordField;
using support::RecordLayout;

// The order matches the Record variant's alternatives: write_record indexes this with
// record.index(), and read_content's switch uses the same numbers.
constexpr std::array<std::string_view, 5> kTags = {"Header", "User", "Bundle", "Event", "End"};
constexpr std::string_view kRecordExpecting = "adjacently tagged enum Record";
// Unknown members are ignored whatever they hold: passed over without the depth count.
constexpr support::JsonOptions kLineOptions{.max_depth = 127, .refuse_duplicate_keys = true, .free_skips = true};

// ---- writing ----

void put_string(RecordSink& sink, std::string_view text) {
  // Runs of bytes that need no escape are written in one call each; only control bytes, the quote
  // and the backslash break a run.
  static constexpr char hex[] = "0123456789abcdef";
  sink.write("\"");
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes at or above 0x80 pass through unchanged, so UTF-8 text is written as its raw bytes.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (i > run) sink.write(text.substr(run, i - run));
    // The next unescaped run starts just after the byte being escaped.
    run = i + 1;
    switch (c) {
      case '"':
        sink.write("\\\"");
        break;
      case '\\':
        sink.write("\\\\");
        break;
      case '\b':
        sink.write("\\b");
        break;
      case '\t':
        sink.write("\\t");
        break;
      case '\n':
        sink.write("\\n");
        break;
      case '\f':
        sink.write("\\f");
        break;
      case '\r':
        sink.write("\\r");
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        sink.write(std::string_view(escape, 6));
      }
    }
  }
  if (run < text.size()) sink.write(text.substr(run));
  sink.write("\"");
}

template <class I>
void put_integer(RecordSink& sink, I value) {
  // 24 bytes hold any 64-bit integer: the longest, the int64 minimum, takes 20 characters.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  sink.write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Writes the members of one content object; `first` tracks the comma.
class Members {
 public:
  explicit Members(RecordSink& sink) : sink_(sink) {}
  void key(std::string_view name) {
    sink_.write(first_ ? "\"" : ",\"");
    first_ = false;
    // Names come only from the string literals in the put_content overloads.
    sink_.write(name);  // field names need no escaping
    sink_.write("\":");
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    put_string(sink_, value);
  }
  template <class I>
  void integer(std::string_view name, I value) {
    key(name);
    put_integer(sink_, value);
  }

 private:
  RecordSink& sink_;
  bool first_ = true;
};

void put_content(Members& m, const Header& h) {
  // Members are written in the same order as the matching kXxxFields table.
  m.integer("format", h.format);
  m.integer("created", h.created);
}

void put_content(Members& m, const db::User& u) {
  m.text("id", u.id);
  m.text("name", u.name);
  m.text("name_key", u.name_key);
  m.text("email", u.email);
  m.text("pass", u.pass);
  m.text("role", u.role);
  m.text("status", u.status);
  m.integer("created", u.created);
  m.integer("revision", u.revision);
  m.integer("key_generation", u.key_generation);
  m.text("envelope", u.envelope);
}

void put_content(Members& m, const db::Bundle& b) {
  m.text("user_id", b.user_id);
  m.text("namespace", b.namespace_);
  m.integer("generation", b.generation);
  m.text("body", b.body);
  m.integer("byte_size", b.byte_size);
  m.text("device_id", b.device_id);
  m.integer("updated", b.updated);
}

void put_content(Members& m, const db::Event& e) {
  m.text("id", e.id);
  m.integer("at", e.at);
  m.text("user_id", e.user_id);
  m.text("device_id", e.device_id);
  m.text("action", e.action);
  m.text("namespace", e.namespace_);
  m.integer("status", e.status);
  m.integer("generation", e.generation);
  m.integer("bytes", e.bytes);
  m.text("detail", e.detail);
  m.text("source_ip", e.source_ip);
}

void put_content(Members& m, const End& e) {
  m.integer("users", e.users);
  m.integer("bundles", e.bundles);
  m.integer("events", e.events);
}

// ---- reading ----

constexpr RecordField kHeaderFields[] = {{"format"}, {"created"}};
// The index of a name here is the i that read_content's callback receives, so the order must stay
// in step with the case numbers below.
constexpr RecordField kUserFields[] = {{"id"},     {"name"},    {"name_key"}, {"email"},          {"pass"},    {"role"},
                                       {"status"}, {"created"}, {"revision"}, {"key_generation"}, {"envelope"}};
constexpr RecordField kBundleFields[] = {{"user_id"},   {"namespace"}, {"generation"}, {"body"},
                                         {"byte_size"}, {"device_id"}, {"updated"}};
constexpr RecordField kEventFields[] = {{"id"},     {"at"},        {"user_id"},        {"device_id"},
                                        {"action"}, {"namespace"}, {"status"},         {"generation"},
                                        {"bytes"},  {"detail"},    {"source_ip", true}};
constexpr RecordField kEndFields[] = {{"users"}, {"bundles"}, {"events"}};

std::string text_field(JsonReader& r) { return r.read_string("a string"); }
std::int64_t i64_field(JsonReader& r) { return r.read_i64("i64"); }

// decode_record calls the lambda once per field it finds, passing that field's index in the
// layout's table. The default branch of each switch takes the table's last field.
Record read_content(JsonReader& r, std::size_t tag) {
  switch (tag) {
    case 0: {
      Header h;
      // Header reads format as u32 and created as i64, so an out-of-range format is refused by the
      // reader.
      decode_record(r, RecordLayout{"struct variant Record::Header", kHeaderFields, false, false}, [&](std::size_t i) {
        if (i == 0)
          h.format = r.read_u32("u32");
        else
          h.created = i64_field(r);
      });
      return h;
    }
    case 1: {
      db::User u;
      decode_record(r, RecordLayout{"struct User", kUserFields, false, true}, [&](std::size_t i) {
        switch (i) {
          case 0:
            u.id = text_field(r);
            break;
          case 1:
            u.name = text_field(r);
            break;
          case 2:
            u.name_key = text_field(r);
            break;
          case 3:
            u.email = text_field(r);
            break;
          case 4:
            u.pass = text_field(r);
            break;
          case 5:
            u.role = text_field(r);
            break;
          case 6:
            u.status = text_field(r);
            break;
          case 7:
            u.created = i64_field(r);
            break;
          case 8:
            u.revision = i64_field(r);
            break;
          case 9:
            u.key_generation = i64_field(r);
            break;
          default:
            u.envelope = text_field(r);
        }
      });
      return u;
    }
    case 2: {
      db::Bundle b;
      decode_record(r, RecordLayout{"struct Bundle", kBundleFields, false, true}, [&](std::size_t i) {
        switch (i) {
          case 0:
            b.user_id = text_field(r);
            break;
          case 1:
            b.namespace_ = text_field(r);
            break;
          case 2:
            b.generation = i64_field(r);
            break;
          case 3:
            b.body = text_field(r);
            break;
          case 4:
            b.byte_size = i64_field(r);
            break;
          case 5:
            b.device_id = text_field(r);
            break;
          default:
            b.updated = i64_field(r);
        }
      });
      return b;
    }
    case 3: {
      db::Event e;  // source_ip stays "" when absent
      decode_record(r, RecordLayout{"struct Event", kEventFields, false, true}, [&](std::size_t i) {
        switch (i) {
          case 0:
            e.id = text_field(r);
            break;
          case 1:
            e.at = i64_field(r);
            break;
          case 2:
            e.user_id = text_field(r);
            break;
          case 3:
            e.device_id = text_field(r);
            break;
          case 4:
            e.action = text_field(r);
            break;
          case 5:
            e.namespace_ = text_field(r);
            break;
          case 6:
            e.status = i64_field(r);
            break;
          case 7:
            e.generation = i64_field(r);
            break;
          case 8:
            e.bytes = i64_field(r);
            break;
          case 9:
            e.detail = text_field(r);
            break;
          default:
            e.source_ip = text_field(r);
        }
      });
      return e;
    }
    default: {
      End e;
      decode_record(r, RecordLayout{"struct variant Record::End", kEndFields, false, false}, [&](std::size_t i) {
        // All three End counts are read as u64.
        const std::uint64_t n = r.read_u64("u64");
        if (i == 0)
          e.users = n;
        else if (i == 1)
          e.bundles = n;
        else
          e.events = n;
      });
      return e;
    }
  }
}

// Used only for the length in the too-many-elements message. Header and End report 0 here.
std::size_t field_count(std::size_t tag) {
  switch (tag) {
    case 1:
      return std::size(kUserFields);
    case 2:
      return std::size(kBundleFields);
    case 3:
      return std::size(kEventFields);
    default:
      return 0;
  }
}

std::optional<std::size_t> tag_index(std::string_view text) {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == text) return i;
  }
  return std::nullopt;
}

// Nothing follows fail_data, so this relies on it throwing with the unknown-variant text that
// lists kTags.
std::size_t tag_from_text(JsonReader& r, const std::string& text) {
  if (auto i = tag_index(text)) return *i;
  r.fail_data(support::unknown_variant_text(text, kTags));
}

// "type": a tag text, or an object whose one member is a tag holding null.
std::size_t read_tag(JsonReader& r) {
  const JsonKind kind = r.peek_kind();
  if (kind == JsonKind::string) return tag_from_text(r, r.read_string());
  if (kind != JsonKind::object) r.fail_data("expected value");
  r.begin_object("variant identifier");
  auto key = r.next_key();
  if (!key) r.fail_in_container("expected value");
  const std::size_t tag = tag_from_text(r, *key);
  if (r.peek_kind() != JsonKind::null) r.fail_invalid_type("unit variant");
  r.skip_value();
  if (r.next_key()) r.fail_in_container("expected value");
  r.end_object();
  return tag;
}

// Content that stood before "type", read once the tag is known. Refusals are placed at their
// position within the whole line.
Record read_held(std::string_view line, std::string_view held, std::size_t tag) {
  JsonReader inner(held, kLineOptions);
  try {
    return read_content(inner, tag);
  } catch (const JsonError& e) {
    const std::size_t offset = static_cast<std::size_t>(held.data() - line.data());
    // Counts the newlines before held so that a held error's line number is relative to the whole
    // line.
    std::size_t line_no = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (line[i] == '\n') {
        ++line_no;
        line_start = i + 1;
      }
    }
    // An error on held's first line is shifted by held's position within its line. For example, if
    // held begins 20 bytes into the line and the error is at held column 1, the column reported is
    // 21. Errors on later lines keep their own column.
    const std::size_t column = e.line() == 1 ? offset - line_start + e.column() : e.column();
    // The held value is well-formed, so the only syntax refusal is an array with more values
    // than the record has fields.
    if (e.category() == JsonError::Category::syntax && !held.empty() && held.front() == '[') {
      // Counting uses a reader with default options, since it only has to skip values.
      JsonReader count_reader(held);
      count_reader.begin_array("sequence");
      std::size_t elements = 0;
      while (count_reader.next_element()) {
        count_reader.skip_value();
        ++elements;
      }
      // For example, a User given as an array of 12 values gives "invalid length 12, expected 11
      // elements in sequence", reported as a data error.
      throw JsonError("invalid length " + std::to_string(elements) + ", expected " + std::to_string(field_count(tag)) +
                          " elements in sequence",
                      line_no + e.line() - 1, column, JsonError::Category::data, e.path());
    }
    throw e.at(line_no + e.line() - 1, column);
  }
}

// "type" and "data" may come in either order. If data comes first, its raw text is captured and
// decoded once the tag is read. Other keys are skipped, and a repeated type or data is refused.
Record read_tagged_object(JsonReader& r, std::string_view line) {
  r.begin_object(kRecordExpecting);
  std::optional<std::size_t> tag;
  std::optional<Record> content;
  std::optional<std::string_view> held;
  bool data_seen = false;
  while (auto key = r.next_key()) {
    if (*key == "type") {
      if (tag) r.fail_in_container("duplicate field `type`");
      tag = read_tag(r);
      // Data seen earlier is decoded now, so content is set whichever key came first.
      if (held) content = read_held(line, *held, *tag);
    } else if (*key == "data") {
      if (data_seen) r.fail_in_container("duplicate field `data`");
      data_seen = true;
      if (tag) {
        content = read_content(r, *tag);
      } else {
        held = r.capture_value();
      }
    } else {
      r.skip_value();
    }
  }
  if (!tag) r.fail_in_container("missing field `type`");
  if (!data_seen) r.fail_in_container("missing field `data`");
  r.end_object();
  // Reaching this point means both keys were seen, and whichever came second filled content.
  return std::move(*content);
}

// The array form is ["Tag", content]: empty or one-element arrays are refused with their length,
// and the first element must be a string.
Record read_tagged_array(JsonReader& r) {
  r.begin_array(kRecordExpecting);
  if (!r.next_element()) r.fail_in_container("invalid length 0, expected adjacently tagged enum Record");
  if (r.peek_kind() != JsonKind::string) r.fail_invalid_type("variant identifier");
  const std::size_t tag = tag_from_text(r, r.read_string());
  if (!r.next_element()) r.fail_in_container("invalid length 1, expected adjacently tagged enum Record");
  Record content = read_content(r, tag);
  r.end_array();
  return content;
}

}  // namespace

// Always writes the object form with type first, so it gives one line like
// {"type":"End","data":{"users":2,"bundles":3,"events":0}} followed by a newline.
void write_record(RecordSink& sink, const Record& record) {
  sink.write("{\"type\":\"");
  sink.write(kTags[record.index()]);
  sink.write("\",\"data\":{");
  Members members(sink);
  std::visit([&](const auto& content) { put_content(members, content); }, record);
  sink.write("}}\n");
}

Record read_record(std::string_view line) {
  JsonReader r(line, kLineOptions);
  // The kind of the first value chooses the form; anything that is not an array goes to the object
  // reader, which refuses what is not an object.
  Record record = r.peek_kind() == JsonKind::array ? read_tagged_array(r) : read_tagged_object(r, line);
  r.finish();
  return record;
}

}  // namespace korvel::backup
