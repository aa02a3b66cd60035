#include "api/bundle_bodies.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "api/json_reply.hpp"
#include "support/clock.hpp"
#include "support/failure.hpp"
#include "support/json_reader.hpp"

namespace korvel::api {
namespace {

std::string json_string(std::string_view text) { return compact_json(nlohmann::json(std::string(text))); }

}  // namespace

// What a download answers: the stored members with the row's own five, in byte order, compact;
// the same bytes as the stored object parsed, completed and written again. Three stretches are
// added around the stored text: the byte size after the opening brace, the generation and
// namespace after the format version, the update time and device before the closing brace. With
// room in the row's buffer (the drivers leave it after a large text) the text is moved up in
// place; otherwise it is written into a new buffer.
std::string download_text(db::Bundle&& bundle, const domain::StoredBody& m) {
  std::string& body = bundle.body;
  const std::string first = "\"byte_size\":" + std::to_string(bundle.byte_size) + ",";
  const std::string middle =
      ",\"generation\":" + std::to_string(bundle.generation) + ",\"namespace\":" + json_string(bundle.namespace_);
  const std::string last = ",\"updated_at\":" + json_string(support::unix_to_rfc3339(bundle.updated)) +
                           ",\"updated_by_device\":" + json_string(bundle.device_id) + "}";
  // The stored text is "{" + lead + rest + "}", lead ending with the format version.
  const std::size_t lead_end =
      static_cast<std::size_t>(m.format_version.data() - body.data()) + m.format_version.size();
  const std::string_view lead = std::string_view(body).substr(1, lead_end - 1);
  const std::string_view rest = std::string_view(body).substr(lead_end, body.size() - 1 - lead_end);
  const std::size_t length = 1 + first.size() + lead.size() + middle.size() + rest.size() + last.size();
  if (length > body.capacity()) {
    std::string out;
    out.reserve(length);
    out.append("{").append(first).append(lead).append(middle).append(rest).append(last);
    return out;
  }
  // Both stretches move towards the end, the rest (the ciphertext) furthest: moved first, and
  // each by memmove, nothing of the body is overwritten before it has moved, and no second
  // buffer of its size is ever made.
  const std::size_t lead_size = lead.size();
  const std::size_t rest_size = rest.size();
  body.resize(length);
  char* const open = body.data() + 1;
  char* const lead_at = open + first.size();
  char* const middle_at = lead_at + lead_size;
  char* const rest_at = middle_at + middle.size();
  std::memmove(rest_at, open + lead_size, rest_size);
  std::memmove(lead_at, open, lead_size);
  std::memcpy(open, first.data(), first.size());
  std::memcpy(middle_at, middle.data(), middle.size());
  std::memcpy(rest_at + rest_size, last.data(), last.size());
  return std::move(body);
}

// Any other stored body (one restored from elsewhere, say): parsed, completed and written.
std::string download_text_parsed(const db::Bundle& bundle) {
  nlohmann::json reply = nlohmann::json::parse(bundle.body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    throw support::Failure("stored body of bundle " + bundle.namespace_ + " of user " + bundle.user_id +
                           " is not a JSON object");
  }
  reply["generation"] = bundle.generation;
  reply["namespace"] = bundle.namespace_;
  reply["byte_size"] = bundle.byte_size;
  reply["updated_at"] = support::unix_to_rfc3339(bundle.updated);
  reply["updated_by_device"] = bundle.device_id;
  return compact_json(reply);
}

// Reads the envelope members of the JSON text as a JSON parse would see them (a repeated key
// counts with its last value); anything that is not JSON is refused as such.
void find_members(Upload& up) {
  if (up.text.empty()) return;
  support::JsonOptions options;
  options.refuse_duplicate_keys = false;
  support::JsonReader reader(up.text, options);
  std::string_view format_version, nonce, sha256, ciphertext;
  if (reader.peek_kind() == support::JsonKind::object) {
    reader.begin_object("a map");
    while (auto key = reader.next_key()) {
      std::string_view* slot = *key == "ciphertext"       ? &ciphertext
                               : *key == "format_version" ? &format_version
                               : *key == "nonce"          ? &nonce
                               : *key == "sha256"         ? &sha256
                                                          : nullptr;
      if (slot) {
        *slot = reader.capture_value();
      } else {
        reader.skip_value();
      }
    }
    reader.end_object();
  } else {
    reader.skip_value();
  }
  reader.finish();
  // Each captured text is well-formed JSON: reading it again cannot fail.
  auto parsed = [&](std::string_view text) {
    return text.empty() ? nlohmann::json() : support::parse_json_strict(text, options);
  };
  up.format_version = parsed(format_version);
  up.nonce = parsed(nonce);
  up.sha256 = parsed(sha256);
  if (ciphertext.starts_with('"') && ciphertext.find('\\') == std::string_view::npos) {
    up.ciphertext_text = ciphertext;
  } else {
    up.ciphertext = parsed(ciphertext);
  }
}

security::BundleMembers bundle_members(const Upload& up) {
  auto present = [](const nlohmann::json& value) { return value.is_null() ? nullptr : &value; };
  security::BundleMembers members{
      .format_version = present(up.format_version),
      .nonce = present(up.nonce),
      .sha256 = present(up.sha256),
  };
  if (!up.ciphertext_text.empty()) {
    members.ciphertext = up.ciphertext_text.substr(1, up.ciphertext_text.size() - 2);
  } else if (up.ciphertext.is_string()) {
    members.ciphertext = up.ciphertext.get_ref<const std::string&>();
  }
  return members;
}

// The stored body text, each member as the client sent it. A ciphertext sent without escapes
// is its text inside the upload, so the body is made in the upload's own buffer.
std::string stored_body_text(Upload&& up) {
  const std::string format_version = compact_json(up.format_version);
  const std::string nonce = compact_json(up.nonce);
  const std::string sha256 = compact_json(up.sha256);
  if (up.ciphertext_text.empty()) {
    return domain::write_stored_body({}, compact_json(up.ciphertext), format_version, nonce, sha256);
  }
  const std::string_view ciphertext = up.ciphertext_text;
  return domain::write_stored_body(std::move(up.text), ciphertext, format_version, nonce, sha256);
}

}  // namespace korvel::api
