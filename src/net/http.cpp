/*
 * Implements the Request helpers: header lookup by exact lower-case name, a path worked out once
 * and cached, notice of waiting changes, and body reading from the server's source or the
 * hand-built text.
 */
#include "net/http.hpp"

namespace korvel::net {

const std::string* Request::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return &h.value;
  }
  return nullptr;
}

const std::string& Request::path() const {
  // Computed on the first call only, so a later change to target does not change the path
  // returned.
  if (!path_) path_ = target_path(target);
  return *path_;
}

void Request::set_waiting(bool waiting) {
  // Only changes reach on_waiting, so repeated calls with the same value report nothing.
  if (waiting == waiting_) return;
  waiting_ = waiting;
  if (on_waiting) on_waiting(waiting);
}

std::string target_path(std::string_view target) {
  // Authority form ("host:443", as CONNECT sends it) has no path at all; "*" is its own path.
  if (!target.empty() && target.front() != '/' && target.front() != '?' && target != "*") return {};
  // "/a?b" gives "/a", while "?x" and "" give an empty path, which becomes "/".
  auto path = target.substr(0, target.find('?'));
  if (path.empty()) return "/";
  return std::string(path);
}

boost::asio::awaitable<std::string> Request::read_body(std::size_t limit, BodyPace pace) {
  if (body) co_return co_await body->read_all(limit, pace);
  if (body_text.size() > limit) throw BodyTooLarge();
  co_return std::move(body_text);
}

}  // namespace korvel::net
