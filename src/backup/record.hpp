#pragma once
// One line of a backup file: its record type, the exact bytes it is written as, and the reader
// that turns a line back into a record.
#include <cstdint>
#include <string_view>
#include <variant>

#include "db/rows.hpp"

namespace korvel::backup {

struct Header {
  std::uint32_t format = 1;
  std::int64_t created = 0;
  bool operator==(const Header&) const = default;
};

struct End {
  std::uint64_t users = 0;
  std::uint64_t bundles = 0;
  std::uint64_t events = 0;
  bool operator==(const End&) const = default;
};

// The variants in their tag order: "Header", "User", "Bundle", "Event", "End".
using Record = std::variant<Header, db::User, db::Bundle, db::Event, End>;

// Where written lines go: the compressing stream of a backup file, or a string in tests.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Throws the stream's Failure when it refuses the bytes.
  virtual void write(std::string_view bytes) = 0;
};

// Writes one compact line ending in "\n" as a run of small writes; no line is assembled in
// memory, so a large bundle body goes straight through.
void write_record(RecordSink& sink, const Record& record);

// Reads one line (with or without its "\n"). A refusal is thrown as support::JsonError with its
// position.
Record read_record(std::string_view line);

}  // namespace korvel::backup
