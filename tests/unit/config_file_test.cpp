#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

#include "config/config_fields.hpp"
#include "support/failure.hpp"
#include "support/json_reader.hpp"

namespace fs = std::filesystem;
using korvel::config::Config;
using korvel::config::default_config;
using korvel::support::Failure;

namespace {

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvel-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(const fs::path& dir, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / "config.json", std::ios::binary) << bytes;
  }
  static std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  static std::string load_failure(const fs::path& dir) {
    try {
      korvel::config::load_config(dir);
    } catch (const Failure& f) {
      return f.message();
    }
    return "loaded";
  }

  fs::path root_;
};

constexpr const char* kDefaultFile =
    "{\n"
    "  \"listen\": \"127.0.0.1:8787\",\n"
    "  \"public_url\": \"http://127.0.0.1:8787\",\n"
    "  \"database\": \"sqlite\",\n"
    "  \"database_url\": \"\",\n"
    "  \"registration\": false,\n"
    "  \"backup_enabled\": true,\n"
    "  \"backup_hours\": 12,\n"
    "  \"backup_days\": 60,\n"
    "  \"backup_max_mb\": 2048,\n"
    "  \"audit_days\": 90,\n"
    "  \"quota_mb\": 75,\n"
    "  \"tls_cert\": \"\",\n"
    "  \"tls_key\": \"\"\n"
    "}";

const std::string kAllNames =
    "expected one of `listen`, `public_url`, `database`, `database_url`, `registration`, `backup_enabled`, "
    "`backup_hours`, `backup_days`, `backup_max_mb`, `audit_days`, `quota_mb`, `tls_cert`, `tls_key`";

}  // namespace

TEST(ConfigForms, FileCompactAndObjectForms) {
  EXPECT_EQ(korvel::config::serialize_config_file(default_config()), kDefaultFile);

  Config c = default_config();
  c.database_url = "q\"b\\t\t\x01/\xe4\xb8\xad";
  c.audit_days = -5;
  c.backup_max_mb = 18446744073709551615u;
  EXPECT_EQ(korvel::config::serialize_config_compact(c),
            "{\"listen\":\"127.0.0.1:8787\",\"public_url\":\"http://127.0.0.1:8787\",\"database\":\"sqlite\","
            "\"database_url\":\"q\\\"b\\\\t\\t\\u0001/\xe4\xb8\xad\",\"registration\":false,\"backup_enabled\":true,"
            "\"backup_hours\":12,\"backup_days\":60,\"backup_max_mb\":18446744073709551615,\"audit_days\":-5,"
            "\"quota_mb\":75,\"tls_cert\":\"\",\"tls_key\":\"\"}");
  EXPECT_EQ(korvel::config::deserialize_config(korvel::config::serialize_config_compact(c)), c);
  EXPECT_EQ(korvel::config::deserialize_config(korvel::config::serialize_config_file(c)), c);

  EXPECT_EQ(korvel::config::serialize_config(default_config()).dump(),
            "{\"audit_days\":90,\"backup_days\":60,\"backup_enabled\":true,\"backup_hours\":12,\"backup_max_mb\":2048,"
            "\"database\":\"sqlite\",\"database_url\":\"\",\"listen\":\"127.0.0.1:8787\",\"public_url\":\"http://"
            "127.0.0.1:8787\",\"quota_mb\":75,\"registration\":false,\"tls_cert\":\"\",\"tls_key\":\"\"}");

  EXPECT_EQ(korvel::config::config_expecting(), "struct Config");
  EXPECT_EQ(korvel::config::config_field_id("tls_key"), korvel::config::ConfigField::tls_key);
  try {
    korvel::config::config_field_id("Listen");
    ADD_FAILURE() << "field names are case-sensitive";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "unknown field `Listen`, " + kAllNames);
  }
}

TEST_F(ConfigFile, ReadingRules) {
  struct Reading {
    std::string file;
    std::string failure;  // "" when it loads
    std::function<void(Config&)> expected = [](Config&) {};
  };
  const Reading cases[] = {
      {"{}", ""},
      {" \r\n\t{}\n", ""},
      {"{\"listen\":\"0.0.0.0:8787\"}", "", [](Config& c) { c.listen = "0.0.0.0:8787"; }},
      {"[]", ""},
      {"[\"0.0.0.0:1\",\"https://h\"]", "",
       [](Config& c) {
         c.listen = "0.0.0.0:1";
         c.public_url = "https://h";
       }},
      {"{\"listn\":\"x\"}", "unknown field `listn`, " + kAllNames + " at line 1 column 8"},
      {"{\"quota_mb\":1,\"quota_mb\":2}", "duplicate field `quota_mb` at line 1 column 24"},
      {"{\"registration\":null}", "invalid type: null, expected a boolean at line 1 column 20"},
      {"{\"listen\":null}", "invalid type: null, expected a string at line 1 column 14"},
      {"{\"tls_cert\":5}", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"{\"backup_hours\":12.0}", "invalid type: floating point `12.0`, expected u64 at line 1 column 20"},
      {"{\"backup_hours\":\"12\"}", "invalid type: string \"12\", expected u64 at line 1 column 20"},
      {"{\"backup_hours\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {"{\"audit_days\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {"{\"audit_days\":-1}", "备份、记录保留或配额超出允许范围"},
      {"{\"database\":\"postgres\"}", "请填写 PostgreSQL 连接串"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{\n  \"listen\": \"0.0.0.0:8787\",\n}", "trailing comma at line 3 column 1"},
      {"{listen:1}", "key must be a string at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
      {"[\"127.0.0.1:1\",\"http://h:1\",\"sqlite\",\"\",false,true,1,1,32,1,1,\"\",\"\",0]",
       "trailing characters at line 1 column 69"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = root_ / std::to_string(n++);
    put(dir, c.file);
    if (c.failure.empty()) {
      Config expected = default_config();
      c.expected(expected);
      EXPECT_EQ(korvel::config::load_config(dir), expected) << c.file;
    } else {
      EXPECT_EQ(load_failure(dir), c.failure) << c.file;
    }
    EXPECT_EQ(content(dir / "config.json"), c.file) << "loading never writes";
  }
  EXPECT_EQ(load_failure(root_ / "nothing-here"), "No such file or directory (os error 2)");
}

TEST_F(ConfigFile, SaveThenLoadRoundTripsAndResetsTheDirectoryMode) {
  Config c = default_config();
  c.listen = "[::1]:9000";
  c.public_url = " https://sync.example.com/ ";
  c.database = "postgres";
  c.database_url = "postgresql://user:p\"w\\@host/db?x=\xe4\xb8\xad";
  c.registration = true;
  c.backup_enabled = false;
  c.quota_mb = 10240;
  c.tls_cert = "/etc/c.pem";
  c.tls_key = "/etc/k\tey.pem";

  const fs::path dir = root_ / "a" / "b";
  korvel::config::save_config(c, dir);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "config.json"), 0600u);
  EXPECT_EQ(korvel::config::load_config(dir), c);

  ::chmod(dir.c_str(), 0755);
  korvel::config::save_config(default_config(), dir);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(content(dir / "config.json"), kDefaultFile);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ConfigFile, InvalidConfigTouchesNothing) {
  Config bad = default_config();
  bad.backup_hours = 0;

  const fs::path fresh = root_ / "fresh";
  try {
    korvel::config::save_config(bad, fresh);
    ADD_FAILURE() << "saved an invalid config";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "备份、记录保留或配额超出允许范围");
  }
  EXPECT_FALSE(fs::exists(fresh));

  const fs::path existing = root_ / "existing";
  put(existing, "{}");
  ::chmod(existing.c_str(), 0755);
  EXPECT_THROW(korvel::config::save_config(bad, existing), Failure);
  EXPECT_EQ(mode(existing), 0755u);
  EXPECT_EQ(content(existing / "config.json"), "{}");
}

TEST_F(ConfigFile, DataDirectoryThatIsAFileFails) {
  std::ofstream(root_ / "plain") << "x";
  try {
    korvel::config::save_config(default_config(), root_ / "plain");
    ADD_FAILURE() << "saved under a file";
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "File exists (os error 17)");
  }
}
