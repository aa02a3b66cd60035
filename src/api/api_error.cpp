/*
 * Builds each ApiError with its fixed status and message, and turns an ApiError into its JSON
 * reply. `internal_error` is the only builder that logs. Only `version_conflict` and
 * `bundle_not_found` set a generation, and `api_error_response` adds it to the body whenever it is
 * set.
 */
#include "api/api_error.hpp"

#include <nlohmann/json.hpp>

#include "api/json_reply.hpp"
#include "support/log.hpp"

namespace korvel::api {

ApiError bad_request(const support::Failure& failure) { return ApiError(400, failure.message()); }
ApiError bad_request(std::string message) { return ApiError(400, std::move(message)); }
ApiError session_expired() { return ApiError(401, "登录已失效，请重新登录"); }
ApiError request_timed_out() { return ApiError(408, "请求超时，请重试"); }
ApiError version_conflict(std::int64_t generation) {
  return ApiError(409, "云端版本已变化，请重新下载合并", generation);
}
ApiError restart_hint() { return ApiError(409, "Linux 请在服务器执行 systemctl restart korvel-sync"); }
// Generation 0 is still a set optional, so this reply carries "generation": 0.
ApiError bundle_not_found() { return ApiError(404, "云端尚无此同步包", 0); }
ApiError route_not_found() { return ApiError(404, "接口不存在"); }
ApiError admin_route_not_found() { return ApiError(404, "管理接口不存在"); }
ApiError body_too_large() { return ApiError(413, "请求超过大小限制"); }
ApiError malformed_json() { return ApiError(400, "JSON 格式错误"); }
ApiError too_many_attempts() { return ApiError(429, "尝试过于频繁，请稍后重试"); }
ApiError self_signed_failed() { return ApiError(400, "生成自签名证书失败"); }

ApiError internal_error(const support::Failure& failure) {
  support::log_error(support::log_target::api, "request failed", {{"error", failure.message()}});
  return ApiError(500, "服务内部错误，请查看服务日志");
}

net::Response api_error_response(const ApiError& error) {
  nlohmann::json body = {{"error", error.message}};
  // The test is whether the optional is set, not its value, so a generation of 0 is still sent.
  if (error.generation) body["generation"] = *error.generation;
  return json_response(error.status, body);
}

}  // namespace korvel::api
