/*
 * Serves the web setup request. handle_setup_request checks the content type, reads a bounded body
 * and decodes it into Input, answering 415, 413, 400 or 422 in plain text when a step fails.
 * handle_setup then checks Origin, Host and the setup token, and runs one attempt at a time under
 * the state's lock. It refuses an existing config.json and calls initialize_instance. On success
 * it sets the completed signal and replies with the public URL; any initialization failure is
 * logged in full but answered with one fixed message.
 */
#include "setup/setup_handler.hpp"

#include <array>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>

#include "net/json_response.hpp"
#include "setup/initialize.hpp"
#include "setup/instance_files.hpp"
#include "support/json_reader.hpp"
#include "support/json_records.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace korvel::setup {

namespace {

// Origin and Host are compared byte for byte with these texts; any other spelling of the same
// address gets 403.
constexpr std::string_view expected_origin = "http://127.0.0.1:8788";
constexpr std::string_view expected_host = "127.0.0.1:8788";

// The order fixes the callback indices 0 to 3 and the element order of the array form [token,
// config, name, password].
constexpr std::array<support::RecordField, 4> kFields = {{{"token"}, {"config"}, {"name"}, {"password"}}};

constexpr support::RecordLayout kLayout{
    .expecting = "struct Input",
    .fields = kFields,
    .deny_unknown_fields = false,
    .accept_sequence = true,
};

net::Response text_reply(unsigned status, std::string text) {
  net::Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::move(text);
  return r;
}

net::Response error_reply(unsigned status, std::string_view message) {
  return net::json_response(status, {{"error", message}});
}

// Absent (or unreadable, which counts as absent) passes; empty or another origin does not.
bool origin_allowed(const std::string* origin) {
  if (origin == nullptr) return true;
  if (origin->empty()) return false;
  if (!support::is_visible_ascii(*origin)) return true;
  return *origin == expected_origin;
}

// Unlike Origin, Host must be present, visible ASCII and exactly equal.
bool host_allowed(const std::string* host) {
  return host != nullptr && !host->empty() && support::is_visible_ascii(*host) && *host == expected_host;
}

}  // namespace

// Example: "Application/Problem+JSON; charset=utf-8" is cut at ";", trimmed and lower-cased to
// "application/problem+json". Its subtype "problem+json" is longer than 5 and ends in "+json", so
// it passes. "application/+json" fails the length test, and "application/json/x" fails on the "/".
bool names_json(const std::string* content_type) {
  if (content_type == nullptr || !support::is_visible_ascii(*content_type)) return false;
  std::string_view media = *content_type;
  media = support::trim_ows(media.substr(0, media.find(';')));
  const std::string type = support::ascii_lower(media);
  constexpr std::string_view prefix = "application/";
  if (!type.starts_with(prefix)) return false;
  const std::string_view subtype = std::string_view(type).substr(prefix.size());
  if (subtype.empty() || subtype.find('/') != std::string_view::npos) return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// A length mismatch returns at once. Otherwise every byte pair is XORed into one accumulator and
// all bytes are visited, so the running time does not depend on where the first difference lies.
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    // Keeps the compiler from ending the loop at the first difference.
    __asm__ __volatile__("" : "+r"(difference));
  }
  return difference == 0;
}

Input deserialize_input(std::string_view body) {
  return support::read_whole(body, [](support::JsonReader& reader) {
    // Members absent from the body leave the token, name and password empty and the config at its
    // defaults.
    Input input{{}, config::default_config(), {}, {}};
    support::decode_record(reader, kLayout, [&](std::size_t field) {
      switch (field) {
        case 0:
          input.token = reader.read_string();
          break;
        case 1:
          input.config = config::deserialize_config(reader);
          break;
        case 2:
          input.name = reader.read_string();
          break;
        default:
          input.password = reader.read_string();
          break;
      }
    });
    return input;
  });
}

boost::asio::awaitable<net::Response> handle_setup_request(std::shared_ptr<SetupState> state, net::Request& request) {
  if (!names_json(request.header("content-type"))) {
    co_return text_reply(415, "Expected request with `Content-Type: application/json`");
  }
  std::string body;
  std::optional<net::Response> refusal;
  try {
    // Paced as the service paces its login bodies: no token is needed to open such a request.
    const auto& limits = state->limits;
    // The body is limited both in size and by a total deadline taken from the service's limits.
    body = co_await request.read_body(limits.requests.small_json_bytes, {.total = limits.deadlines.head});
  } catch (const net::BodyTooLarge&) {
    refusal = text_reply(413, "Failed to buffer the request body: length limit exceeded");
  } catch (const support::Failure& f) {
    refusal = text_reply(400, "Failed to buffer the request body: " + f.message());
  }
  if (refusal) co_return std::move(*refusal);

  Input input;
  try {
    input = deserialize_input(body);
  } catch (const support::JsonError& e) {
    // Data errors, where the JSON parsed but did not fit Input, get 422 with their path, when they
    // have one, leading the message. Every other JSON error is a parse failure and gets 400.
    if (e.category() == support::JsonError::Category::data) {
      const std::string where = e.path().empty() ? "" : e.path() + ": ";
      refusal = text_reply(422, "Failed to deserialize the JSON body into the target type: " + where + e.message());
    } else {
      refusal = text_reply(400, "Failed to parse the request body as JSON: " + e.message());
    }
  }
  if (refusal) co_return std::move(*refusal);
  co_return co_await handle_setup(std::move(state), request, std::move(input));
}

boost::asio::awaitable<net::Response> handle_setup(std::shared_ptr<SetupState> state, const net::Request& request,
                                                   Input input) {
  // Place is checked before the token, so a request from elsewhere gets 403 even with the right
  // token.
  if (!origin_allowed(request.header("origin")) || !host_allowed(request.header("host"))) {
    co_return error_reply(403, "请从本机配置入口操作");
  }
  if (!same_token(input.token, state->token)) co_return error_reply(401, "初始化口令不正确");

  // The lock spans the config.json check and the whole initialization, so two concurrent requests
  // cannot both pass the check; the guard is released when the coroutine ends.
  auto guard = co_await state->setup_lock.lock();
  if (status_readable(config_path(state->data_dir))) co_return error_reply(409, "已经初始化");

  std::exception_ptr failure;
  try {
    // A validation failure here ends in the same logged generic 400 as any other failure.
    config::validate_config(input.config);
    nlohmann::json admin = {{"name", input.name}, {"password", input.password}};
    co_await initialize_instance(state->data_dir, input.config, std::move(admin));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string message;
    // The exception is rethrown only to read its text; anything that is not a std::exception is
    // logged as "unknown failure".
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown failure";
    }
    support::log_error(support::log_target::setup, "setup failed", {{"error", message}});
    // The client sees only this fixed text; the detail is in the log.
    co_return error_reply(400, "初始化失败，请检查数据库连接、管理员信息及服务日志");
  }

  const std::string url = support::strip_trailing_slashes(input.config.public_url);
  // The signal is set after initialization has saved config.json, before this reply is sent.
  state->completed.set();
  co_return net::json_response(200, {{"ok", true}, {"url", url}});
}

}  // namespace korvel::setup
