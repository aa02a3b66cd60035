#pragma once
// Optimistic concurrency of synchronised data: the generation a client names in If-Match, the
// conditions of a read (If-Match, If-None-Match), and the reply that carries the stored
// generation back in its version headers.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace korvel::api {

// The largest generation a client may name; one more keeps every stored generation within
// the integers that a JavaScript client reads exactly (2^53 - 1).
inline constexpr std::int64_t max_if_match = 9'007'199'254'740'990;

// The generation one entity-tag names, read as leniently as If-Match is: white space around
// it, any number of "W/" prefixes, any double quotes around a decimal, optionally signed, at
// least 0. Nothing for any other text.
std::optional<std::int64_t> named_generation(std::string_view tag);

// The generation named by the request's first If-Match header (`named_generation`), within
// 0..=max_if_match. Throws ApiError 428 "缺少有效 If-Match generation" otherwise.
std::int64_t parse_if_match(const net::Request& request);

// The conditions of a GET or HEAD of an object stored at `generation` (RFC 9110 13.2.2): an
// If-Match that names neither it nor "*" throws ApiError 412 with the stored generation; then
// an If-None-Match that names it (or "*") gives the 304 to answer, with the version headers
// and no body. Each header may be a comma list and come more than once; elements that name no
// generation match nothing. Nothing when the object is to be sent.
std::optional<net::Response> check_read_conditions(const net::Request& request, std::int64_t generation);

// 200 with `value` as compact JSON and the headers etag ("<g>") and x-sync-generation (<g>).
net::Response json_with_generation(const nlohmann::json& value, std::int64_t generation);
// The same for a body already written as compact JSON, moved into the response.
net::Response json_text_with_generation(std::string json, std::int64_t generation);

}  // namespace korvel::api
