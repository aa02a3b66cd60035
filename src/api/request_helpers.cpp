#include "api/request_helpers.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "api/api_error.hpp"
#include "support/json_reader.hpp"
#include "support/url.hpp"

namespace korvel::api {

std::optional<std::string> header_text(const std::string* value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return *value;
}

std::string json_text(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

namespace {

// Code points of valid UTF-8 text; an invalid sequence counts as one U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (!f(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)))) return;
  }
}

bool is_control(UChar32 c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::string trim_white_space(std::string_view text) {
  // Collect the byte offsets of the first and past-the-last non-space code points.
  std::size_t first = text.size();
  std::size_t last = 0;
  std::size_t offset = 0;
  for_each_code_point(text, [&](UChar32 c, std::string_view bytes) {
    if (!u_isUWhiteSpace(c)) {
      if (first == text.size()) first = offset;
      last = offset + bytes.size();
    }
    offset += bytes.size();
    return true;
  });
  if (first == text.size()) return {};
  return std::string(text.substr(first, last - first));
}

std::string clean_text(std::string_view text, std::size_t n) {
  std::string kept;
  std::size_t count = 0;
  if (n == 0) return {};
  for_each_code_point(text, [&](UChar32 c, std::string_view bytes) {
    if (is_control(c)) return true;
    if (c == 0xFFFD && bytes != "\xEF\xBF\xBD") {
      kept += "\xEF\xBF\xBD";
    } else {
      kept.append(bytes);
    }
    return ++count < n;
  });
  return trim_white_space(kept);
}

boost::asio::awaitable<nlohmann::json> read_json_body(net::Request& request, std::size_t limit) {
  std::string body;
  try {
    body = co_await request.read_body(limit);
  } catch (const support::Failure&) {
    throw ApiError(413, "请求超过大小限制");
  }
  if (body.empty()) co_return nlohmann::json::object();
  // Repeated keys are legal JSON; a client that sends them gets the last one, as elsewhere.
  support::JsonOptions options;
  options.refuse_duplicate_keys = false;
  try {
    co_return support::parse_json_strict(body, options);
  } catch (const support::Failure&) {
    throw ApiError(400, "JSON 格式错误");
  }
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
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
    return false;
  }
  if (url.scheme != "http" && url.scheme != "https") return false;
  if (url.path != "/") return false;
  return strip_trailing_slashes(url.href()) == url.scheme + "://" + strip_trailing_slashes(*host);
}

std::string request_path(std::string_view target) {
  // Authority form ("host:443", as CONNECT sends it) has no path at all; "*" is its own path.
  if (!target.empty() && target.front() != '/' && target.front() != '?' && target != "*") return {};
  auto q = target.find('?');
  auto path = target.substr(0, q);
  if (path.empty()) return "/";
  return std::string(path);
}

std::optional<std::string_view> request_query(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return target.substr(q + 1);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Invalid UTF-8 after decoding becomes U+FFFD, as a form decoder does.
  std::string valid;
  for_each_code_point(out, [&](UChar32 c, std::string_view bytes) {
    if (c == 0xFFFD && bytes != "\xEF\xBF\xBD") {
      valid += "\xEF\xBF\xBD";
    } else {
      valid.append(bytes);
    }
    return true;
  });
  return valid;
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
