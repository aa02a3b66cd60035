/*
 * Unit tests for the admin API helpers. Each test feeds fixed inputs to one function and compares
 * what comes back, or the refusal it throws, against a table: query integers and list offsets,
 * settings fields and body application, restart detection, the status view, LIKE patterns, user
 * paths, certificate uploads, PEM checks and public URL switching. Refusals are compared as status
 * and message pairs through refusal, and JSON bodies are built with the strict reader.
 * PemChecksInOrder generates its own two self-signed pairs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/admin_query.hpp"
#include "api/admin_settings.hpp"
#include "api/admin_status.hpp"
#include "api/admin_tls.hpp"
#include "api/admin_users.hpp"
#include "api/api_error.hpp"
#include "security/certificates.hpp"
#include "support/base64.hpp"
#include "support/json_reader.hpp"

using namespace korvel::api;
using korvel::config::Config;

namespace {

// The status and message of the ApiError `f` throws, or {0, ""} when it throws none.
template <class F>
std::pair<int, std::string> refusal(F&& f) {
  // Only ApiError is caught, so any other exception escapes and fails the test.
  try {
    f();
  } catch (const ApiError& e) {
    return {e.status, e.message};
  }
  // f returned normally: cases that expect acceptance compare against this pair.
  return {0, ""};
}

// Test texts must be valid JSON, since a JsonError thrown here is not caught by refusal.
nlohmann::json body(std::string_view text) { return korvel::support::parse_json_strict(text); }

}  // namespace

TEST(AdminQuery, IntegerParameterAndListOffset) {
  // The table pins the int64 range exactly: both limits parse and one past either side gives
  // nullopt. Signs, leading zeros, a leading space, trailing letters and exponents are covered,
  // and an absent parameter also gives nullopt.
  const std::pair<std::optional<std::string>, std::optional<std::int64_t>> ints[] = {
      {"25", 25},
      {"-3", -3},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 7", std::nullopt},
      {"7x", std::nullopt},
      {"+-7", std::nullopt},
      {"1e3", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, value] : ints) EXPECT_EQ(query_int_param(text), value) << text.value_or("(absent)");

  // Offsets are clamped. A negative value gives 0 and anything above 1,000,000 gives 1,000,000.
  // Text that query_int_param refuses also gives 0, so " 7" gives 0 rather than 7.
  const std::pair<std::string, std::int64_t> offsets[] = {{"25", 25},           {"-3", 0}, {"2000000", 1000000},
                                                          {"1000000", 1000000}, {" 7", 0}, {"x", 0}};
  for (const auto& [text, offset] : offsets) EXPECT_EQ(list_offset({{"offset", text}}), offset) << text;
  EXPECT_EQ(list_offset({}), 0);
  // The key lookup is case-sensitive.
  EXPECT_EQ(list_offset({{"Offset", "5"}}), 0) << "looked up by its exact name";
}

TEST(AdminSettings, TextFieldsAreTrimmedAndBounded) {
  // Every refused text gives this one 400 message.
  const std::string refused = "服务设置格式错误或过长";
  EXPECT_EQ(settings_text_field(body(R"({"listen":" 127.0.0.1:9000\t"})"), "listen", 128), "127.0.0.1:9000");
  EXPECT_EQ(settings_text_field(body(R"({"listen":"\u3000a\u3000"})"), "listen", 1), "a") << "ideographic space";
  EXPECT_EQ(settings_text_field(body(R"({"listen":5})"), "listen", 128), std::nullopt);
  EXPECT_EQ(settings_text_field(body(R"(["listen"])"), "listen", 128), std::nullopt);
  EXPECT_EQ(settings_text_field(body("{}"), "listen", 128), std::nullopt);
  // "名字" is six UTF-8 bytes, so a limit of 6 takes it, while "名字x" (seven bytes) is refused below.
  EXPECT_EQ(settings_text_field(body(R"({"k":"名字"})"), "k", 6), "名字") << "bytes, not characters";

  // These are refused: empty or blank after trimming, over the byte limit, C0 controls, DEL, and
  // C1 controls from U+0080 to U+009F.
  const std::string refusals[] = {R"({"k":""})",         R"({"k":"  "})",       R"({"k":"名字x"})",
                                  R"({"k":"a\u0001b"})", R"({"k":"a\u007fb"})", R"({"k":"a\u0080b"})",
                                  R"({"k":"a\u009fb"})"};
  for (const auto& text : refusals) {
    EXPECT_EQ(refusal([&] { settings_text_field(body(text), "k", 6); }), std::pair(400, refused)) << text;
  }
  EXPECT_EQ(settings_text_field(body(R"({"k":"a\u00a0b"})"), "k", 6), "a\u00a0b") << "U+00A0 is no control";
}

TEST(AdminSettings, BodyMembersApplyOnlyWithTheirKind) {
  struct Case {
    const char* text;
    Config expected;
  };
  const Config base = korvel::config::default_config();
  auto with = [&](auto change) {
    Config c = base;
    change(c);
    return c;
  };
  // Unsigned fields take JSON integers from 0 to 2^64-1 only, so -1, 1.0, 1e3 and 2^64 are
  // ignored. Signed fields take the full int64 range. Flags take only true or false. Database, TLS
  // and restart members and a non-object body change nothing.
  const Case cases[] = {
      {R"({"backup_hours":0,"backup_days":18446744073709551615,"backup_max_mb":7})",
       with([](Config& c) { c.backup_hours = 0, c.backup_days = UINT64_MAX, c.backup_max_mb = 7; })},
      {R"({"backup_hours":-1,"backup_days":1.0,"backup_max_mb":1e3})", base},
      {R"({"backup_hours":18446744073709551616})", base},
      {R"({"audit_days":-5,"quota_mb":9223372036854775807})",
       with([](Config& c) { c.audit_days = -5, c.quota_mb = INT64_MAX; })},
      {R"({"audit_days":9223372036854775808,"quota_mb":-9223372036854775809})", base},
      {R"({"audit_days":-9223372036854775808})", with([](Config& c) { c.audit_days = INT64_MIN; })},
      {R"({"registration":true,"backup_enabled":false})",
       with([](Config& c) { c.registration = true, c.backup_enabled = false; })},
      {R"({"registration":1,"backup_enabled":"false"})", base},
      {R"({"database":"postgres","database_url":"postgres://x","tls_cert":"a","tls_key":"b","restart":true})", base},
      {R"({"listen":" 0.0.0.0:1 ","public_url":"https://h"})",
       with([](Config& c) { c.listen = "0.0.0.0:1", c.public_url = "https://h"; })},
      {"[1]", base},
  };
  for (const auto& c : cases) {
    // Each case starts from the defaults, so its expected Config differs from base only in the
    // fields it sets.
    Config config = base;
    apply_settings_body(config, body(c.text));
    EXPECT_EQ(config, c.expected) << c.text;
  }
}

// Quota and registration changes need no restart. Listen and public_url are compared byte for
// byte, so a trailing space or slash is enough.
TEST(AdminSettings, RestartOnlyForListenerOrPublicUrl) {
  const Config live = korvel::config::default_config();
  Config changed = live;
  changed.quota_mb = 1;
  changed.registration = true;
  EXPECT_FALSE(restart_required(live, changed));
  changed.listen = live.listen + " ";
  EXPECT_TRUE(restart_required(live, changed));
  changed = live;
  changed.public_url += "/";
  EXPECT_TRUE(restart_required(live, changed)) << "byte for byte";
}

TEST(AdminStatus, ConfigViewHidesUrlAndPaths) {
  Config config = korvel::config::default_config();
  config.database_url = "postgres://secret";
  config.tls_cert = "/c";
  nlohmann::json view = status_config_view(config);
  // nlohmann's default object keeps keys sorted, so the dump is deterministic. database_url and
  // the TLS paths never appear; only tls_configured reflects them.
  EXPECT_EQ(view.dump(),
            R"({"audit_days":90,"backup_days":60,"backup_enabled":true,"backup_hours":12,"backup_max_mb":2048,)"
            R"("database":"sqlite","listen":"127.0.0.1:8787","public_url":"http://127.0.0.1:8787","quota_mb":75,)"
            R"("registration":false,"tls_configured":false})");
  // With tls_cert alone the view read false; once tls_key is set as well it reads true.
  config.tls_key = "/k";
  EXPECT_TRUE(status_config_view(config)["tls_configured"]);
}

TEST(AdminUsers, SearchPatternEscapesInOrder) {
  // The '!' escape is itself escaped first, so the escapes added for % and _ are not doubled:
  // "!%_" gives "!!!%!_" inside the % wrappers. An empty query gives "%%".
  const std::pair<std::string, std::string> cases[] = {
      {"", "%%"},        {"anna", "%anna%"},  {"50%", "%50!%%"}, {"a_b", "%a!_b%"},
      {"hi!", "%hi!!%"}, {"!%_", "%!!!%!_%"}, {"%%", "%!%!%%"},
  };
  for (const auto& [q, pattern] : cases) EXPECT_EQ(search_pattern(q), pattern) << q;
  EXPECT_EQ(escape_like("a!b!", '!'), "a!!b!!");
  // The text is trimmed and lowercased (Ä becomes ä). The \x01 is dropped while the inner space
  // stays, and the result is cut to 80 bytes.
  EXPECT_EQ(query_text_param(std::string("  ANNA\x01 Ä ")), "anna ä");
  EXPECT_EQ(query_text_param(std::string(100, 'X'))->size(), 80u);
  EXPECT_EQ(query_text_param(std::nullopt), std::nullopt);
}

// Only the first two segments count: a third is ignored, and a leading slash leaves the id empty.
TEST(AdminUsers, PathSegments) {
  const std::tuple<std::string, std::string, std::string> paths[] = {
      {"", "", ""},
      {"id", "id", ""},
      {"id/", "id", ""},
      {"id/revoke", "id", "revoke"},
      {"id/revoke/x", "id", "revoke"},
      {"/devices", "", "devices"},
  };
  for (const auto& [rest, id, action] : paths) {
    UserPath p = split_user_path(rest);
    EXPECT_EQ(p.id, id) << rest;
    EXPECT_EQ(p.action, action) << rest;
  }
}

TEST(AdminTls, UploadDecoding) {
  const std::string missing = "请同时选择 PEM 证书和私钥文件";
  // A missing, non-string or null field, or a non-object body, all give the "missing" message. An
  // empty string gives the empty-or-too-large message. Missing padding, non-zero padding bits
  // ("YR==") or an inner space give the encoding error.
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      {R"({"private_key":"YQ=="})", {400, missing}},
      {R"({"certificate":5})", {400, missing}},
      {R"({"certificate":null})", {400, missing}},
      {R"(["certificate"])", {400, missing}},
      {R"({"certificate":""})", {400, "证书文件为空或过大"}},
      {R"({"certificate":"YQ"})", {400, "证书文件编码错误"}},
      {R"({"certificate":"YR=="})", {400, "证书文件编码错误"}},
      {R"({"certificate":"Y Q=="})", {400, "证书文件编码错误"}},
      {R"({"certificate":"YQ=="})", {0, ""}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(refusal([&] { decode_cert_upload(body(text), "certificate"); }), expected) << text;
  }
  EXPECT_EQ(decode_cert_upload(body(R"({"certificate":"YWJj"})"), "certificate"), "abc");

  // 1,500,001 characters gets 413. 1,333,336 characters decode to 1,000,002 bytes and get 400.
  // 1,333,332 characters decode to 999,999 bytes and pass, so the decoded limit lies between these
  // two sizes.
  auto upload = [](std::size_t chars) { return nlohmann::json{{"certificate", std::string(chars, 'A')}}; };
  EXPECT_EQ(refusal([&] { decode_cert_upload(upload(1500001), "certificate"); }),
            std::pair(413, std::string("证书文件过大")));
  EXPECT_EQ(refusal([&] { decode_cert_upload(upload(1333336), "certificate"); }),
            std::pair(400, std::string("证书文件为空或过大")))
      << "1,000,002 bytes";
  EXPECT_EQ(decode_cert_upload(upload(1333332), "certificate").size(), 999999u);
}

TEST(AdminTls, PemChecksInOrder) {
  const auto one = korvel::security::generate_self_signed("127.0.0.1");
  const auto other = korvel::security::generate_self_signed("example.org");
  const std::string junk_block = "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n";
  const std::string unended = "-----BEGIN CERTIFICATE-----\nAAAA\n";
  struct Case {
    std::string certificate;
    std::string key;
    std::string message;  // "" when accepted
  };
  // The checks run in this order: certificate syntax, certificate present, key syntax, key
  // present, match. Text outside the blocks is ignored. Only the first certificate and the first
  // key are matched, so a second key of another pair passes, while another pair's key placed first
  // is refused.
  const Case cases[] = {
      {one.certificate_pem, one.key_pem, ""},
      {"text before\n" + one.certificate_pem + "text after\n", "# key\n" + one.key_pem, ""},
      {one.certificate_pem + one.key_pem, one.certificate_pem + one.key_pem, ""},
      {unended, one.key_pem, "证书不是有效的 PEM 格式"},
      {junk_block, one.key_pem, "证书不是有效的 PEM 格式"},
      {one.certificate_pem + unended, "", "证书不是有效的 PEM 格式"},
      {one.key_pem, one.key_pem, "证书文件中没有证书"},
      {"no pem here", one.key_pem, "证书文件中没有证书"},
      {one.certificate_pem, unended, "私钥不是有效的 PEM 格式"},
      {one.certificate_pem, one.certificate_pem, "私钥文件中没有私钥"},
      {one.certificate_pem, one.key_pem + unended, ""},
      {one.certificate_pem, one.key_pem + one.key_pem, ""},
      {one.certificate_pem, one.key_pem + other.key_pem, ""},
      {one.certificate_pem, other.key_pem + one.key_pem, "证书与私钥不匹配或不受支持"},
      {one.certificate_pem, other.key_pem, "证书与私钥不匹配或不受支持"},
      {other.certificate_pem + one.certificate_pem, one.key_pem, "证书与私钥不匹配或不受支持"},
  };
  for (const auto& c : cases) {
    const auto outcome = refusal([&] { check_tls_pem(c.certificate, c.key); });
    EXPECT_EQ(outcome, c.message.empty() ? std::pair(0, std::string()) : std::pair(400, c.message))
        << c.certificate.substr(0, 40) << " / " << c.key.substr(0, 40);
  }
}

TEST(AdminTls, PublicUrlToHttps) {
  // The scheme becomes https and the host is lowercased. Ports 80 and 443 are dropped and others
  // kept, and a trailing slash goes.
  const std::pair<std::string, std::string> cases[] = {
      {"http://192.168.1.20:8787", "https://192.168.1.20:8787"},
      {"http://192.168.1.20:8787/", "https://192.168.1.20:8787"},
      {"http://sync.example.org", "https://sync.example.org"},
      {"http://sync.example.org:443/", "https://sync.example.org"},
      {"https://Sync.Example.org:8443", "https://sync.example.org:8443"},
      {"http://[::1]:80/", "https://[::1]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(switch_public_url_to_https(in), out) << in;
  // A URL with no host, or one with a scheme other than http(s), is refused with 400.
  EXPECT_EQ(refusal([] { switch_public_url_to_https("http://:80"); }).first, 400);
  EXPECT_EQ(refusal([] { switch_public_url_to_https("mailto:a@b"); }),
            std::pair(400, std::string("服务地址无法切换为 HTTPS")));
}
