#include "net/http.hpp"

namespace korvel::net {

const std::string* Request::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return &h.value;
  }
  return nullptr;
}

boost::asio::awaitable<std::string> Request::read_body(std::size_t limit) {
  if (body) co_return co_await body->read_all(limit);
  if (body_text.size() > limit) throw BodyTooLarge();
  co_return std::move(body_text);
}

}  // namespace korvel::net
