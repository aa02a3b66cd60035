#pragma once
// The record that joins the two phases of creating an instance: the settings config.json is to
// receive and the marker committed to the database together with the first administrator. A
// record whose marker the database holds finishes the instance at the next start; any other is
// thrown away.
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace korvel::setup {

struct Pending {
  config::Config config;
  std::string marker;

  bool operator==(const Pending&) const = default;
};

// {"config":{...compact Config...},"marker":"..."} with no whitespace and no line end.
std::string serialize_pending(const Pending& pending);

// The whole text as one record: an object (members in any order, other members passed over)
// or the array [config, marker]; only whitespace may follow. Throws support::JsonError.
Pending deserialize_pending(std::string_view bytes);

}  // namespace korvel::setup
