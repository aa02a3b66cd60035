#pragma once
// JSON replies: free-form objects keep their keys in byte order (nlohmann::json's map) and
// are written compactly.
#include <nlohmann/json.hpp>

#include "net/http.hpp"

namespace korvel::api {

inline std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline net::Response json_response(unsigned status, const nlohmann::json& body) {
  net::Response r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = compact_json(body);
  return r;
}

}  // namespace korvel::api
