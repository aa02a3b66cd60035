// The TLS routes: an uploaded certificate chain and key, or a self-signed pair for the public
// host. One request at a time installs a pair: both files are written under temporary names and
// renamed into place only after config.json names them, so the pair on disk always comes from
// one request and a failed request leaves the previous pair and settings as they were.
#include <nlohmann/json.hpp>

#include "api/admin_settings.hpp"
#include "api/admin_tls.hpp"
#include "api/api_error.hpp"
#include "api/events.hpp"
#include "api/request_helpers.hpp"
#include "api/admin_routes.hpp"
#include "net/tls_context.hpp"
#include "security/certificates.hpp"
#include "support/base64.hpp"
#include "support/blocking.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/staged_files.hpp"
#include "support/limits.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace korvel::api {
namespace {

constexpr std::size_t max_upload_text = support::tls_upload_text_bytes;
constexpr std::size_t max_upload_bytes = net::max_tls_file_bytes;  // what the listener reads at start

bool is_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// The tls directory with mode 0700 and the pair staged in it.
void stage_pair(support::StagedFiles& staged, const std::filesystem::path& dir, const std::string& certificate_pem,
                const std::string& key_pem) {
  support::make_private_dir(dir);
  staged.stage(dir / "certificate.pem", certificate_pem);
  staged.stage(dir / "private-key.pem", key_pem);
}

Reply install_tls_pair(const StateHandle& state, const Authed& authed, const std::string& certificate_pem,
                       const std::string& key_pem, const char* action) {
  {
    auto one_at_a_time = co_await state->tls_lock.lock();
    const std::filesystem::path dir = state->data_dir / "tls";
    support::StagedFiles staged;
    auto stage = [&] { stage_pair(staged, dir, certificate_pem, key_pem); };
    co_await support::run_blocking(stage);

    auto live = co_await state->config.write();
    config::Config changed = *live;
    // Invalid UTF-8 in the paths becomes U+FFFD, so that they can stand in config.json.
    changed.tls_cert = support::replace_invalid_utf8_bytes((dir / "certificate.pem").string());
    changed.tls_key = support::replace_invalid_utf8_bytes((dir / "private-key.pem").string());
    changed.public_url = switch_public_url_to_https(changed.public_url);
    validate_changed_settings(changed);
    auto save = [&changed, data_dir = state->data_dir] { config::save_config(changed, data_dir); };
    co_await support::run_blocking(save);
    *live = changed;
    auto put_in_place = [&staged] { staged.commit(); };
    co_await support::run_blocking(put_in_place);
  }
  EventNote installed{.user_id = authed.user.id, .device_id = authed.session.device_id, .action = action};
  co_await record_event(state, std::move(installed));
  throw restart_hint();
}

}  // namespace

std::string decode_cert_upload(const nlohmann::json& body, std::string_view key) {
  const auto member = body.is_object() ? body.find(key) : body.end();
  if (member == body.end() || !member->is_string()) throw bad_request("请同时选择 PEM 证书和私钥文件");
  const auto& text = member->get_ref<const std::string&>();
  if (text.size() > max_upload_text) throw ApiError(413, "证书文件过大");
  auto bytes = support::base64_decode(text);
  if (!bytes) throw bad_request("证书文件编码错误");
  if (bytes->empty() || bytes->size() > max_upload_bytes) throw bad_request("证书文件为空或过大");
  return std::move(*bytes);
}

void check_tls_pem(std::string_view certificate_pem, std::string_view key_pem) {
  std::size_t certificates = 0;
  try {
    security::PemReader reader(certificate_pem);
    while (auto block = reader.next()) {
      if (block->label == "CERTIFICATE") ++certificates;
    }
  } catch (const support::Failure&) {
    // The reader's texts describe the file, not the fault: the client gets one fixed answer.
    throw bad_request("证书不是有效的 PEM 格式");
  }
  if (certificates == 0) throw bad_request("证书文件中没有证书");

  bool has_key = false;
  try {
    security::PemReader reader(key_pem);
    while (auto block = reader.next()) {
      if (is_key_label(block->label)) {
        has_key = true;
        break;
      }
    }
  } catch (const support::Failure&) {
    // As for the chain: one fixed answer for every unreadable key file.
    throw bad_request("私钥不是有效的 PEM 格式");
  }
  if (!has_key) throw bad_request("私钥文件中没有私钥");

  // The same configuration as the HTTPS listener builds at start, with its trial handshakes, so
  // that a pair accepted here also serves; only the first key block counts here.
  try {
    net::make_tls_config(certificate_pem, key_pem, true, net::KeyBlocks::first);
  } catch (const std::exception&) {
    throw bad_request("证书与私钥不匹配或不受支持");
  }
}

std::string switch_public_url_to_https(std::string_view public_url) {
  support::Url url;
  try {
    url = support::parse_url(public_url);
  } catch (const support::Failure& f) {
    // The public URL is the administrator's setting: why it does not parse is theirs to read.
    throw bad_request(f);
  }
  if (!url.set_scheme("https")) throw bad_request("服务地址无法切换为 HTTPS");
  return strip_trailing_slashes(url.href());
}

Reply handle_admin_tls_import(const RouteCall& call) {
  const nlohmann::json body = co_await read_json_body(call.request, call.state->limits.requests.tls_import_bytes);
  const std::string certificate_pem = decode_cert_upload(body, "certificate");
  const std::string key_pem = decode_cert_upload(body, "private_key");
  check_tls_pem(certificate_pem, key_pem);
  co_return co_await install_tls_pair(call.state, call.authed, certificate_pem, key_pem, "tls-import");
}

Reply handle_admin_tls_self_signed(const RouteCall& call) {
  const std::string_view no_address = "请先填写有效的对外服务地址";
  std::string host;
  {
    auto live = co_await call.state->config.read();
    try {
      host = support::parse_url(live->public_url).host.value_or("");
    } catch (const support::Failure&) {
      // A public URL that does not parse names no host: the same answer as an empty one.
      throw bad_request(std::string(no_address));
    }
  }
  if (host.empty()) throw bad_request(std::string(no_address));
  security::CertificatePair pair;
  try {
    pair = security::generate_self_signed(host);
  } catch (const support::Failure&) {
    // The generation's own failure has its fixed reply, without the cause.
    throw self_signed_failed();
  }
  check_tls_pem(pair.certificate_pem, pair.key_pem);
  co_return co_await install_tls_pair(call.state, call.authed, pair.certificate_pem, pair.key_pem, "tls-self-signed");
}

}  // namespace korvel::api
