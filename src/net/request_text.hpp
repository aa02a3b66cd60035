#pragma once
// Small text rules for request values, kept apart so they can be tested without sockets.
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::net::detail {

// The peer address as the handler sees it: no port, no IPv6 zone.
std::string peer_ip_text(const boost::asio::ip::address& address);

struct SplitTarget {
  std::string target;                       // origin-form path and query
  std::optional<std::string> authority;     // only for an absolute-form target
};

// Reduces an absolute-form target ("http://h:1/p?q") to "/p?q" and its authority; any other
// target is returned unchanged.
SplitTarget split_target(std::string_view target);

std::string lower_ascii(std::string_view text);

}  // namespace korvel::net::detail
