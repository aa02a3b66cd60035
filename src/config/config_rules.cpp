#include "config/config.hpp"

#include <cstdlib>

#include "support/failure.hpp"
#include "support/socket_addr.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace korvel::config {

using support::Failure;

std::string database_url_from_env(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || !support::is_valid_utf8(value)) return {};
  return value;
}

Config default_config() {
  Config config;
  config.listen = "127.0.0.1:8787";
  config.public_url = "http://127.0.0.1:8787";
  config.database = "sqlite";
  return config;
}

namespace {

// Bounds are inclusive; subtracting in unsigned arithmetic makes values below the lower bound
// wrap to large numbers, so one comparison also catches negative signed values.
bool within(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value - low <= high - low; }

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

  if (listen.port == 0) throw Failure("服务端口不能为 0");

  if (config.database != "sqlite" && config.database != "postgres") throw Failure("数据库只支持 sqlite / postgres");
  if (config.database == "postgres" && !config.database_url.starts_with("postgres")) {
    throw Failure("请填写 PostgreSQL 连接串");
  }

  const bool numbers_ok = within(config.backup_hours, 1, 168) && within(config.backup_days, 1, 3650) &&
                          within(config.backup_max_mb, 32, 1048576) &&
                          within(static_cast<std::uint64_t>(config.audit_days), 1, 3650) &&
                          within(static_cast<std::uint64_t>(config.quota_mb), 1, 10240);
  if (!numbers_ok) throw Failure("备份、记录保留或配额超出允许范围");

  if (config.tls_cert.empty() != config.tls_key.empty()) throw Failure("TLS 证书和私钥须同时指定");
  return listen;
}

}  // namespace korvel::config
