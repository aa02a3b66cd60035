#pragma once
// Which log lines are kept: the default levels per target and the "target=level" directives of
// the environment variable that replaces them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace korvel::main {

// The environment variable that replaces the default filter, e.g. "korvel_sync_server=info,sql=debug".
inline constexpr const char* log_filter_variable = "KORVEL_LOG";

// Directives "target=level" (target prefix) or a bare "level" for every target; the longest
// matching prefix wins, and a target that no directive covers is not logged.
class LogFilter {
 public:
  static LogFilter default_filter();
  // Nothing when any directive is invalid or the text holds none.
  static std::optional<LogFilter> parse(std::string_view text);
  // The variable's filter when it is set and valid, the default otherwise.
  static LogFilter from_environment();

  bool enabled(support::LogLevel level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string prefix;  // empty for a bare level
    int max_level;       // 0 keeps nothing
  };
  std::vector<Directive> directives_;
};

}  // namespace korvel::main
