#pragma once
// Who made the service write its request lines today. Anyone may make it write one, and the day's
// share of the log budget is all the request lines of a day get: without a share per source, a
// few seconds of one client's requests would silence everyone else's for the rest of the day.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel::main {

// A source of requests: an IPv4 /24 or an IPv6 /48, for the many addresses of one network or
// subscriber are one client to the log; a loopback address, where a proxy on the same host
// connects from, and "local" each count alone and take from the day's share only.
class LogSource {
 public:
  // The source of a client address as the listener gives it ("local" without one).
  static LogSource of(std::string_view address) noexcept;
  // The source that newcomers share once the table is full.
  static LogSource others() noexcept;

  // Whether its lines are held to a share of their own.
  bool has_share() const noexcept { return bytes_[0] == v4 || bytes_[0] == v6 || bytes_[0] == overflow; }
  // "198.51.100.0/24", "2001:db8:7::/48", "127.0.0.1", "local" or "other sources": what the
  // warning about dropped lines names; an address is no secret, the log has its lines anyway.
  std::string text() const;

  bool operator==(const LogSource&) const = default;
  std::size_t hash() const noexcept;

 private:
  static constexpr unsigned char local = 0, loopback4 = 1, loopback6 = 2, v4 = 4, v6 = 6, overflow = 255;
  std::array<unsigned char, 7> bytes_{};  // kind, then the network's first bytes
};

// The sources of the day and what their lines took, for the call sites of every thread; one lock,
// held for one map look-up.
class LogSources {
 public:
  // `capacity` sources are told apart in a day; those after them share the one of `others()`.
  explicit LogSources(std::size_t capacity) : capacity_(capacity) {}

  // Whether a request line of `source` on `day` may be formatted: not once the source has taken
  // `share_bytes` that day (when it has a share) or when `day_used`. A line refused is counted
  // for its source. What is admitted is then given to `charge`, under the source it returns.
  std::optional<LogSource> admit(LogSource source, std::chrono::sys_days day, std::uint64_t share_bytes, bool day_used);
  void charge(const LogSource& source, std::size_t bytes);

  // The source with the most lines refused since `clear_refused`, and their number.
  struct Top {
    std::string source;
    std::uint64_t lines = 0;
  };
  std::optional<Top> most_refused() const;
  void clear_refused();

 private:
  struct Hash {
    std::size_t operator()(const LogSource& s) const noexcept { return s.hash(); }
  };
  struct Taken {
    std::uint64_t bytes = 0;
    std::uint64_t refused = 0;  // since the last warning
  };

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::chrono::sys_days day_{};
  std::unordered_map<LogSource, Taken, Hash> taken_;
};

}  // namespace korvel::main
