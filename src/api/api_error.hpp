#pragma once
// The one error value that crosses the HTTP boundary, and the one road by which an unexpected
// failure becomes a reply.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "support/failure.hpp"

namespace korvel::api {

class ApiError : public std::exception {
 public:
  ApiError(std::uint16_t status, std::string message, std::optional<std::int64_t> generation = std::nullopt)
      : status(status), message(std::move(message)), generation(generation) {}

  const char* what() const noexcept override { return message.c_str(); }

  std::uint16_t status;
  std::string message;
  std::optional<std::int64_t> generation;
};

// 400 with the failure's outermost message only.
ApiError bad_request(const support::Failure& failure);
ApiError bad_request(std::string message);
ApiError session_expired();
// 408: the request took longer than it may.
ApiError request_timed_out();
ApiError version_conflict(std::int64_t generation);
ApiError restart_hint();
ApiError bundle_not_found();
// The answers that more than one route gives.
ApiError route_not_found();        // 404 "接口不存在"
ApiError admin_route_not_found();  // 404 "管理接口不存在"
ApiError body_too_large();         // 413 "请求超过大小限制"
ApiError malformed_json();         // 400 "JSON 格式错误"
ApiError too_many_attempts();      // 429 "尝试过于频繁，请稍后重试"
// 503 when no permit for a password hash is free (account and user changes).
inline constexpr std::string_view password_service_busy = "密码服务忙";
// A self-signed certificate could not be made; the cause is not shown or logged.
ApiError self_signed_failed();
// Logs "request failed" with the failure's outermost message; the client sees only the
// generic 500 text.
ApiError internal_error(const support::Failure& failure);

// {"error": message} plus "generation" when present, compact, application/json.
net::Response api_error_response(const ApiError& error);

}  // namespace korvel::api
