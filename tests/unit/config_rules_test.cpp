#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.hpp"
#include "support/failure.hpp"

using korvel::config::Config;
using korvel::config::default_config;
using korvel::config::validate_config;
using korvel::support::Failure;

namespace {

constexpr const char* kListen = "监听地址须为 IP:端口";
constexpr const char* kUrlInvalid = "服务地址无效";
constexpr const char* kUrlShape = "服务地址应为 https://域名 或 http://局域网IP:端口，不含路径";
constexpr const char* kPortZero = "服务端口不能为 0";
constexpr const char* kDatabase = "数据库只支持 sqlite / postgres";
constexpr const char* kPostgresUrl = "请填写 PostgreSQL 连接串";
constexpr const char* kRange = "备份、记录保留或配额超出允许范围";
constexpr const char* kTls = "TLS 证书和私钥须同时指定";

struct Rule {
  const char* what;
  std::function<void(Config&)> change;
  std::string message;  // "" when the Config passes
  std::string cause = "";
};

}  // namespace

TEST(ValidateConfig, ChecksInOrderWithTheFirstFailure) {
  const Rule rules[] = {
      {"defaults", [](Config&) {}, ""},
      {"host name", [](Config& c) { c.listen = "localhost:8787"; }, kListen, "invalid socket address syntax"},
      {"ipv6 loopback", [](Config& c) { c.listen = "[::1]:8787"; }, ""},
      {"every interface", [](Config& c) { c.listen = "0.0.0.0:8787"; }, ""},
      {"no port", [](Config& c) { c.listen = "127.0.0.1"; }, kListen, "invalid socket address syntax"},
      {"port too big", [](Config& c) { c.listen = "127.0.0.1:65536"; }, kListen, "invalid socket address syntax"},
      {"spaces", [](Config& c) { c.listen = " 127.0.0.1:8787"; }, kListen, "invalid socket address syntax"},
      {"port 0", [](Config& c) { c.listen = "127.0.0.1:0"; }, kPortZero},
      {"port 0 and a path",
       [](Config& c) {
         c.listen = "127.0.0.1:0";
         c.public_url = "http://127.0.0.1:8787/x";
       },
       kUrlShape},
      {"trailing slash", [](Config& c) { c.public_url = "http://127.0.0.1:8787/"; }, ""},
      {"path", [](Config& c) { c.public_url = "http://127.0.0.1:8787/sync"; }, kUrlShape},
      {"bare query", [](Config& c) { c.public_url = "http://127.0.0.1:8787?"; }, kUrlShape},
      {"bare fragment", [](Config& c) { c.public_url = "http://127.0.0.1:8787#"; }, kUrlShape},
      {"user name", [](Config& c) { c.public_url = "http://u@127.0.0.1:8787"; }, kUrlShape},
      {"password", [](Config& c) { c.public_url = "http://:p@127.0.0.1:8787"; }, kUrlShape},
      {"other scheme", [](Config& c) { c.public_url = "ftp://example.com/"; }, kUrlShape},
      {"no scheme", [](Config& c) { c.public_url = "127.0.0.1:8787"; }, kUrlInvalid, "relative URL without a base"},
      {"host as scheme", [](Config& c) { c.public_url = "sync.example.com:8787"; }, kUrlShape},
      {"bad port", [](Config& c) { c.public_url = "http://127.0.0.1:99999"; }, kUrlInvalid, "invalid port number"},
      {"explicit port 0", [](Config& c) { c.public_url = "http://127.0.0.1:0"; }, ""},
      {"https domain", [](Config& c) { c.public_url = "https://sync.example.com"; }, ""},
      {"spaces around url", [](Config& c) { c.public_url = " http://127.0.0.1:8787 "; }, ""},
      {"database case", [](Config& c) { c.database = "SQLite"; }, kDatabase},
      {"database space", [](Config& c) { c.database = "sqlite "; }, kDatabase},
      {"sqlite ignores url", [](Config& c) { c.database_url = "anything"; }, ""},
      {"postgresql scheme",
       [](Config& c) {
         c.database = "postgres";
         c.database_url = "postgresql://u@h/db";
       },
       ""},
      {"just postgres",
       [](Config& c) {
         c.database = "postgres";
         c.database_url = "postgres";
       },
       ""},
      {"postgres without url", [](Config& c) { c.database = "postgres"; }, kPostgresUrl},
      {"postgres with short url",
       [](Config& c) {
         c.database = "postgres";
         c.database_url = "postgre";
       },
       kPostgresUrl},
      {"hours 168", [](Config& c) { c.backup_hours = 168; }, ""},
      {"hours 169", [](Config& c) { c.backup_hours = 169; }, kRange},
      {"hours 0", [](Config& c) { c.backup_hours = 0; }, kRange},
      {"days 3650", [](Config& c) { c.backup_days = 3650; }, ""},
      {"days 3651", [](Config& c) { c.backup_days = 3651; }, kRange},
      {"max 31", [](Config& c) { c.backup_max_mb = 31; }, kRange},
      {"max 32", [](Config& c) { c.backup_max_mb = 32; }, ""},
      {"max 1048576", [](Config& c) { c.backup_max_mb = 1048576; }, ""},
      {"max 1048577", [](Config& c) { c.backup_max_mb = 1048577; }, kRange},
      {"audit -1", [](Config& c) { c.audit_days = -1; }, kRange},
      {"audit 0", [](Config& c) { c.audit_days = 0; }, kRange},
      {"audit min", [](Config& c) { c.audit_days = INT64_MIN; }, kRange},
      {"quota 10240", [](Config& c) { c.quota_mb = 10240; }, ""},
      {"quota 10241", [](Config& c) { c.quota_mb = 10241; }, kRange},
      {"quota -1", [](Config& c) { c.quota_mb = -1; }, kRange},
      {"cert only space", [](Config& c) { c.tls_cert = " "; }, kTls},
      {"key only", [](Config& c) { c.tls_key = "/k.pem"; }, kTls},
      {"both, not existing",
       [](Config& c) {
         c.tls_cert = "/nowhere/c.pem";
         c.tls_key = "/nowhere/k.pem";
       },
       ""},
      {"range before tls",
       [](Config& c) {
         c.quota_mb = 0;
         c.tls_key = "/k.pem";
       },
       kRange},
  };
  for (const auto& rule : rules) {
    Config config = default_config();
    rule.change(config);
    const Config before = config;
    try {
      validate_config(config);
      EXPECT_EQ(rule.message, "") << rule.what << ": passed";
    } catch (const Failure& f) {
      EXPECT_EQ(f.message(), rule.message) << rule.what;
      if (rule.cause.empty()) {
        EXPECT_EQ(f.messages().size(), 1u) << rule.what;
      } else {
        ASSERT_EQ(f.messages().size(), 2u) << rule.what;
        EXPECT_EQ(f.messages()[1], rule.cause) << rule.what;
      }
    }
    EXPECT_EQ(config, before) << rule.what;
  }
}

TEST(DefaultConfig, HoldsTheDocumentedDefaults) {
  const Config c = default_config();
  EXPECT_EQ(c.listen, "127.0.0.1:8787");
  EXPECT_EQ(c.public_url, "http://127.0.0.1:8787");
  EXPECT_EQ(c.database, "sqlite");
  EXPECT_EQ(c.database_url, "");
  EXPECT_FALSE(c.registration);
  EXPECT_TRUE(c.backup_enabled);
  EXPECT_EQ(c.backup_hours, 12u);
  EXPECT_EQ(c.backup_days, 60u);
  EXPECT_EQ(c.backup_max_mb, 2048u);
  EXPECT_EQ(c.audit_days, 90);
  EXPECT_EQ(c.quota_mb, 75);
  EXPECT_EQ(c.tls_cert, "");
  EXPECT_EQ(c.tls_key, "");
}
