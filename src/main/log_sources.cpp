#include "main/log_sources.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace korvel::main {

namespace {

bool parse(int family, std::string_view address, void* out) {
  char text[INET6_ADDRSTRLEN];
  if (address.size() >= sizeof text) return false;
  address.copy(text, address.size());
  text[address.size()] = '\0';
  return ::inet_pton(family, text, out) == 1;
}

}  // namespace

LogSource LogSource::of(std::string_view address) noexcept {
  LogSource source;
  unsigned char v4_bytes[4];
  unsigned char v6_bytes[16];
  const unsigned char* ipv4 = nullptr;
  if (parse(AF_INET, address, v4_bytes)) {
    ipv4 = v4_bytes;
  } else if (parse(AF_INET6, address, v6_bytes)) {
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6_bytes, mapped, sizeof mapped) == 0) {
      ipv4 = v6_bytes + 12;
    } else if (std::memcmp(v6_bytes, loopback, sizeof loopback) == 0) {
      source.bytes_[0] = loopback6;
    } else {
      source.bytes_[0] = v6;
      std::copy(v6_bytes, v6_bytes + 6, source.bytes_.begin() + 1);
    }
  }
  if (ipv4 != nullptr) {
    if (ipv4[0] == 127 && ipv4[1] == 0 && ipv4[2] == 0 && ipv4[3] == 1) {
      source.bytes_[0] = loopback4;
    } else {
      source.bytes_[0] = v4;
      std::copy(ipv4, ipv4 + 3, source.bytes_.begin() + 1);
    }
  }
  return source;  // anything else is the local client
}

LogSource LogSource::others() noexcept {
  LogSource source;
  source.bytes_[0] = overflow;
  return source;
}

std::string LogSource::text() const {
  switch (bytes_[0]) {
    case loopback4:
      return "127.0.0.1";
    case loopback6:
      return "::1";
    case overflow:
      return "other sources";
    case v4: {
      const unsigned char address[4] = {bytes_[1], bytes_[2], bytes_[3], 0};
      char text[INET_ADDRSTRLEN];
      return std::string(::inet_ntop(AF_INET, address, text, sizeof text)) + "/24";
    }
    case v6: {
      unsigned char address[16] = {};
      std::copy(bytes_.begin() + 1, bytes_.end(), address);
      char text[INET6_ADDRSTRLEN];
      return std::string(::inet_ntop(AF_INET6, address, text, sizeof text)) + "/48";
    }
    default:
      return "local";
  }
}

std::size_t LogSource::hash() const noexcept {
  std::uint64_t packed = 0;
  std::memcpy(&packed, bytes_.data(), bytes_.size());
  return std::hash<std::uint64_t>{}(packed);
}

std::optional<LogSource> LogSources::admit(LogSource source, std::chrono::sys_days day, std::uint64_t share_bytes,
                                           bool day_used) {
  // A source without a share is only counted when it loses a line: the lines of a proxy on the
  // same host, which may be all there are, take no lock.
  if (!source.has_share() && !day_used) return source;
  std::lock_guard lock(mutex_);
  if (day > day_) {
    // A new day brings new shares; only what waits to be owned up to is kept. (A line stamped
    // just before midnight that comes late counts in the new day.)
    day_ = day;
    std::erase_if(taken_, [](const auto& entry) { return entry.second.refused == 0; });
    for (auto& entry : taken_) entry.second.bytes = 0;
  }
  auto found = taken_.find(source);
  if (found == taken_.end()) {
    // The few sources without a share always have their own entry.
    if (taken_.size() >= capacity_ && source.has_share()) source = LogSource::others();
    found = taken_.try_emplace(source).first;
  }
  Taken& taken = found->second;
  if (day_used || (source.has_share() && taken.bytes >= share_bytes)) {
    ++taken.refused;
    return std::nullopt;
  }
  return source;
}

void LogSources::charge(const LogSource& source, std::size_t bytes) {
  if (!source.has_share()) return;
  std::lock_guard lock(mutex_);
  if (auto found = taken_.find(source); found != taken_.end()) found->second.bytes += bytes;
}

std::optional<LogSources::Top> LogSources::most_refused() const {
  std::lock_guard lock(mutex_);
  const auto most = std::max_element(taken_.begin(), taken_.end(),
                                     [](const auto& a, const auto& b) { return a.second.refused < b.second.refused; });
  if (most == taken_.end() || most->second.refused == 0) return std::nullopt;
  return Top{most->first.text(), most->second.refused};
}

void LogSources::clear_refused() {
  std::lock_guard lock(mutex_);
  for (auto& entry : taken_) entry.second.refused = 0;
}

}  // namespace korvel::main
