/*
 * Parses and applies log filter directives, each an optional target prefix joined by '=' to a
 * level name, separated by commas. enabled picks the longest matching prefix to decide whether a
 * level is kept. from_environment falls back to default_filter when the variable is unset or fails
 * to parse.
 */
#include "main/log_filter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "support/text.hpp"

namespace korvel::main {

using support::LogLevel;

namespace {

std::optional<int> parse_level(std::string_view text) {
  // Level names match case-insensitively; "off" maps to 0.
  const std::string lower = support::ascii_lower(text);
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<int>(LogLevel::error);
  if (lower == "warn") return static_cast<int>(LogLevel::warn);
  if (lower == "info") return static_cast<int>(LogLevel::info);
  if (lower == "debug") return static_cast<int>(LogLevel::debug);
  if (lower == "trace") return static_cast<int>(LogLevel::trace);
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](unsigned char c) {
    // A space or any other character outside this set makes the whole text invalid.
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

LogFilter LogFilter::default_filter() {
  LogFilter filter;
  filter.directives_ = {
      {std::string(support::log_target::program), static_cast<int>(LogLevel::info)},
      {std::string(support::log_target::http), static_cast<int>(LogLevel::warn)},
      {std::string(support::log_target::sql), static_cast<int>(LogLevel::warn)},
  };
  return filter;
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (true) {
    const std::size_t comma = text.find(',');
    // Empty pieces, such as those from "a,,b" or a trailing comma, are skipped.
    const std::string_view piece = support::trim_ows(text.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      std::string_view target;
      std::string_view level_text = piece;
      // Without '=', the prefix stays empty, which every target starts with.
      if (eq != std::string_view::npos) {
        target = support::trim_ows(piece.substr(0, eq));
        level_text = support::trim_ows(piece.substr(eq + 1));
        if (!valid_target(target)) return std::nullopt;
      }
      const auto level = parse_level(level_text);
      if (!level) return std::nullopt;
      filter.directives_.push_back({std::string(target), *level});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // An empty or all-blank text yields no directives, so it counts as invalid.
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

LogFilter LogFilter::from_environment() {
  const char* text = std::getenv(log_filter_variable);
  if (text != nullptr) {
    // An invalid value falls back to the defaults, so logging does not stop.
    if (auto parsed = parse(text)) return std::move(*parsed);
  }
  return default_filter();
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.prefix)) continue;
    // A later directive for the same prefix overrides an earlier one.
    if (best == nullptr || d.prefix.size() >= best->prefix.size()) best = &d;
  }
  // A line is kept when its level's value does not exceed the chosen maximum; with no matching
  // directive, nothing is kept.
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

}  // namespace korvel::main
