// The bundle body in the form the service stores it, read without the general JSON reader.
#include "backup/stored_body.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "domain/stored_body.hpp"

namespace korvel::backup {

std::optional<nlohmann::json> stored_body_json(std::string_view text) {
  const std::optional<domain::StoredBody> members = domain::read_stored_body(text);
  if (!members) return std::nullopt;
  // The strings hold no escapes, so their texts are their values.
  nlohmann::json body = nlohmann::json::object();
  body["ciphertext"] = std::string(domain::string_value(members->ciphertext));
  body["format_version"] = members->version;
  body["nonce"] = std::string(domain::string_value(members->nonce));
  body["sha256"] = std::string(domain::string_value(members->sha256));
  return body;
}

}  // namespace korvel::backup
