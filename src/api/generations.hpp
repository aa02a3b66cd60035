#pragma once
// Optimistic concurrency of synchronised data: the generation a client names in If-Match, and
// the reply that carries the stored generation back in its version headers.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

#include "net/http.hpp"

namespace korvel::api {

// The largest generation a client may name; one more keeps every stored generation within
// the integers that a JavaScript client reads exactly (2^53 - 1).
inline constexpr std::int64_t max_if_match = 9'007'199'254'740'990;

// The generation named by the request's first If-Match header: decimal, optionally signed,
// after any number of "W/" prefixes and between any double quotes, within 0..=max_if_match.
// Throws ApiError 428 "缺少有效 If-Match generation" otherwise.
std::int64_t parse_if_match(const net::Request& request);

// 200 with `value` as compact JSON and the headers etag ("<g>") and x-sync-generation (<g>).
net::Response json_with_generation(const nlohmann::json& value, std::int64_t generation);
// The same for a body already written as compact JSON, moved into the response.
net::Response json_text_with_generation(std::string json, std::int64_t generation);

}  // namespace korvel::api
