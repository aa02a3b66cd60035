#pragma once
// The texts a bundle transfer moves: the reply of a download and the stored body of an upload.
// Both are up to 70 MB, so each is built with no more than one buffer of that size: a stored
// body in the form uploads store it is copied into the reply as it is, and an upload's body
// becomes the stored text inside its own buffer. Any other form takes the general way (parse,
// complete, write), which gives the same bytes.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/bundles.hpp"
#include "domain/stored_body.hpp"
#include "security/validators.hpp"

namespace korvel::api {

// The download reply of a row whose body is in the stored form (`members` as
// domain::read_stored_body read them from `bundle.body`): the stored object with the row's
// byte_size, generation, namespace, updated_at and updated_by_device, compact, in byte order.
// Built in the body's own buffer when it has room.
std::string download_text(db::Bundle&& bundle, const domain::StoredBody& members);
// The same reply for a body of any form, parsed and written again; a Failure when the body is
// not a JSON object.
std::string download_text_parsed(const db::Bundle& bundle);

// An upload body and its envelope members. `text` later becomes the stored body text.
struct Upload {
  std::string text;
  // Null when absent.
  nlohmann::json format_version;
  nlohmann::json nonce;
  nlohmann::json sha256;
  // The ciphertext member's JSON text inside `text` when it is a string without escapes;
  // otherwise empty, and the member as parsed in `ciphertext`.
  std::string_view ciphertext_text;
  nlohmann::json ciphertext;
};

// Finds the envelope members of `up.text` as a strict JSON parse of it would read them (a
// repeated key counts with its last value); throws the reader's Failure when the text is not
// one JSON value. An empty text has no members.
void find_members(Upload& up);
// The members for validate_bundle; they point into `up`.
security::BundleMembers bundle_members(const Upload& up);
// The stored body text: the four envelope members in byte order, compact, each as the client
// sent it. Call it only for an upload that validate_bundle accepted.
std::string stored_body_text(Upload&& up);

}  // namespace korvel::api
