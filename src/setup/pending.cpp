/*
 * Writes and reads the pending record. Writing builds the JSON text directly, with the config in
 * compact form. Reading goes through the shared record decoder with a two-field layout.
 */
#include "setup/pending.hpp"

#include <array>

#include "support/json_reader.hpp"
#include "support/json_records.hpp"
#include "support/json_writer.hpp"

namespace korvel::setup {

namespace {

// The position of each field is the index the decoder callback receives (0 config, 1 marker), and
// also the order of the array form.
constexpr std::array<support::RecordField, 2> kFields = {{{"config"}, {"marker"}}};

constexpr support::RecordLayout kLayout{
    .expecting = "struct Pending",
    .fields = kFields,
    .deny_unknown_fields = false,
    .accept_sequence = true,
};

}  // namespace

std::string serialize_pending(const Pending& pending) {
  std::string out;
  out.reserve(128);
  out += "{\"config\":";
  config::append_config_compact(out, pending.config);
  out += ",\"marker\":";
  support::append_json_string(out, pending.marker);
  out += '}';
  return out;
}

Pending deserialize_pending(std::string_view bytes) {
  return support::read_whole(bytes, [](support::JsonReader& reader) {
    // Starts from the default config and an empty marker; these stay for any field the decoder
    // never hands to the callback.
    Pending pending{config::default_config(), {}};
    support::decode_record(reader, kLayout, [&](std::size_t field) {
      if (field == 0) {
        pending.config = config::deserialize_config(reader);
      } else {
        pending.marker = reader.read_string();
      }
    });
    return pending;
  });
}

}  // namespace korvel::setup
