#pragma once
// JSON replies of the API; the rules are the network layer's (net/json_response.hpp).
#include "net/json_response.hpp"

namespace korvel::api {

using net::compact_json;
using net::json_response;

}  // namespace korvel::api
