// The backup line reader over arbitrary bytes: it either refuses with a JsonError or gives a
// record whose written line reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backup/record.hpp"
#include "support/json_reader.hpp"

namespace {

class StringSink : public korvel::backup::RecordSink {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  korvel::backup::Record record;
  try {
    record = korvel::backup::read_record(line);
  } catch (const korvel::support::JsonError&) {
    return 0;
  }
  StringSink sink;
  korvel::backup::write_record(sink, record);
  if (sink.text.empty() || sink.text.back() != '\n') std::abort();
  if (!(korvel::backup::read_record(sink.text) == record)) std::abort();
  return 0;
}
