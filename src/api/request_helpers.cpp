#include "api/request_helpers.hpp"

#include "api/api_error.hpp"
#include "support/json_reader.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace korvel::api {

std::optional<std::string> header_text(const std::string* value) {
  if (!value || !support::is_visible_ascii(*value)) return std::nullopt;
  return *value;
}

boost::asio::awaitable<std::string> read_body_text(net::Request& request, std::size_t limit, net::BodyPace pace) {
  try {
    co_return co_await request.read_body(limit, pace);
  } catch (const net::BodyStalled&) {
    throw request_timed_out();
  } catch (const support::Failure&) {
    // An over-long body and one that cannot be read to its end are the client's to fix.
    throw body_too_large();
  }
}

boost::asio::awaitable<nlohmann::json> read_json_body(net::Request& request, std::size_t limit, net::BodyPace pace) {
  const std::string body = co_await read_body_text(request, limit, pace);
  if (body.empty()) co_return nlohmann::json::object();
  // Repeated keys are legal JSON; a client that sends them gets the last one, as elsewhere.
  support::JsonOptions options;
  options.refuse_duplicate_keys = false;
  try {
    co_return support::parse_json_strict(body, options);
  } catch (const support::Failure&) {
    // The reader's own texts stay out of the reply: one fixed text for every malformed body.
    throw malformed_json();
  }
}

bool check_same_origin(const net::Request& request, std::string_view public_url) {
  auto origin = header_text(request.header("origin"));
  if (!origin) return true;
  if (*origin == public_url) return true;
  // HTTP/2 clients name the host in :authority rather than a host field.
  const std::string* host_field = request.header("host");
  if (!host_field && request.http2 && request.authority) host_field = &*request.authority;
  auto host = header_text(host_field);
  if (!host) return false;
  support::Url url;
  try {
    url = support::parse_url(*origin);
  } catch (const support::Failure&) {
    // An origin that is no URL is simply not ours.
    return false;
  }
  if (url.scheme != "http" && url.scheme != "https") return false;
  if (url.path != "/") return false;
  return strip_trailing_slashes(url.href()) == url.scheme + "://" + strip_trailing_slashes(*host);
}

std::optional<std::string_view> request_query(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return target.substr(q + 1);
}

namespace {

std::string form_decode(std::string_view s) {
  // Invalid UTF-8 after decoding becomes U+FFFD, as a form decoder does.
  return support::replace_invalid_utf8(support::percent_decode(s, true));
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    out[std::move(name)] = std::move(value);
  }
  return out;
}

}  // namespace korvel::api
