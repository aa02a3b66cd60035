#pragma once
// JSON replies for the servers above net: free-form objects keep their keys in byte order
// (nlohmann::json's map) and are written compactly. Include it only where replies are built.
#include <nlohmann/json.hpp>

#include "net/http.hpp"

namespace korvel::net {

inline std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline Response json_response(unsigned status, const nlohmann::json& body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = compact_json(body);
  return r;
}

}  // namespace korvel::net
