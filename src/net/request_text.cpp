#include "net/request_text.hpp"

#include <cctype>

#include "support/text.hpp"

namespace korvel::net::detail {

std::string peer_ip_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  auto v6 = address.to_v6();
  v6.scope_id(0);  // the zone never reaches the handler
  return v6.to_string();
}

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

SplitTarget split_target(std::string_view target) {
  auto sep = target.find("://");
  if (target.empty() || target.front() == '/' || sep == std::string_view::npos || sep == 0 ||
      std::isalpha(static_cast<unsigned char>(target.front())) == 0) {
    return {std::string(target), std::nullopt};
  }
  for (std::size_t i = 0; i < sep; ++i) {
    if (!is_scheme_char(target[i])) return {std::string(target), std::nullopt};
  }
  auto rest = target.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, end));
  std::string path = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return {std::move(path), std::move(authority)};
}

std::string lower_ascii(std::string_view text) { return support::ascii_lower(text); }

}  // namespace korvel::net::detail
