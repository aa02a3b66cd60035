/*
 * Builds the default Config from the settings table and checks a Config before it is used or
 * saved. default_config copies each row's initial value into its member. validate_config checks,
 * in order, the listen address, the public URL, the port, the database choice, the numeric bounds
 * and the TLS pair. It throws a Failure with a user-facing message at the first problem, and
 * otherwise returns the parsed listen address.
 */
#include "config/config.hpp"

#include <cstdlib>
#include <string>
#include <type_traits>
#include <variant>

#include "config/settings.hpp"

#include "support/failure.hpp"
#include "support/socket_addr.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace korvel::config {

using support::Failure;

// An unset variable and a value that is not valid UTF-8 both give an empty string, so a caller
// cannot tell them apart from an empty variable.
std::string database_url_from_env(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || !support::is_valid_utf8(value)) return {};
  return value;
}

Config default_config() {
  Config config;
  for (const Setting& setting : settings()) {
    std::visit(
        [&](auto member) {
          using Value = std::remove_cvref_t<decltype(config.*member)>;
          // String rows keep their default as a string_view, so for a string member the
          // alternative fetched is string_view and Value(initial) makes the owning copy. std::get
          // would throw if a row's default kind disagreed with its member, which rows_agree rules
          // out at compile time.
          const auto& initial =
              std::get<std::conditional_t<std::is_same_v<Value, std::string>, std::string_view, Value>>(
                  setting.initial);
          config.*member = Value(initial);
        },
        setting.member);
  }
  return config;
}

namespace {

// Bounds are inclusive; subtracting in unsigned arithmetic makes values below the lower bound
// wrap to large numbers, so one comparison also catches negative signed values.
bool within(std::uint64_t value, const SettingRange& range) { return value - range.low <= range.high - range.low; }

bool numbers_in_range(const Config& config) {
  for (const Setting& setting : settings()) {
    if (!setting.range) continue;
    const bool ok = std::visit(
        [&](auto member) {
          using Value = std::remove_cvref_t<decltype(config.*member)>;
          if constexpr (std::is_same_v<Value, std::uint64_t> || std::is_same_v<Value, std::int64_t>) {
            // Signed values are cast first. For example, quota_mb = -1 becomes 2^64-1, and minus
            // low 1 that is 2^64-2, which is far above 10240-1, so the value is out of range.
            return within(static_cast<std::uint64_t>(config.*member), *setting.range);
          } else {
            return true;
          }
        },
        setting.member);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

support::SocketAddr validate_config(const Config& config) {
  support::SocketAddr listen;
  try {
    listen = support::parse_socket_addr(config.listen);
  } catch (const Failure& failure) {
    throw failure.context("监听地址须为 IP:端口");
  }

  support::Url url;
  try {
    url = support::parse_url(config.public_url);
  } catch (const Failure& failure) {
    throw failure.context("服务地址无效");
  }
  const bool http = url.scheme == "http" || url.scheme == "https";
  if (!http || !url.host || !url.username.empty() || !url.password.empty() || url.query || url.fragment ||
      url.path != "/") {
    throw Failure("服务地址应为 https://域名 或 http://局域网IP:端口，不含路径");
  }

  // The port check comes after both parses, so a malformed address or URL is reported before a
  // zero port.
  if (listen.port == 0) throw Failure("服务端口不能为 0");

  if (config.database != "sqlite" && config.database != "postgres") throw Failure("数据库只支持 sqlite / postgres");
  if (config.database == "postgres" && !config.database_url.starts_with("postgres")) {
    throw Failure("请填写 PostgreSQL 连接串");
  }

  if (!numbers_in_range(config)) throw Failure("备份、记录保留或配额超出允许范围");

  // Either both are set or both are empty; one alone is refused.
  if (config.tls_cert.empty() != config.tls_key.empty()) throw Failure("TLS 证书和私钥须同时指定");
  return listen;
}

}  // namespace korvel::config
