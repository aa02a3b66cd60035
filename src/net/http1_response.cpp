/*
 * Builds HTTP/1.x responses as bytes: append_response_head writes the status line, the handler's
 * fields grouped by name, then the server's Date, Connection and Content-Length. ResponseQueue
 * appends heads and small bodies to one text and keeps larger bodies apart with the offset they
 * follow, so buffers can interleave them for one gathered write and clear resets everything after
 * it.
 */
#include "net/http1_response.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <stdexcept>

#include "net/framing.hpp"
#include "net/http_date.hpp"
#include "support/text.hpp"

namespace korvel::net::detail {

namespace {

using support::ascii_iequals;

void append_number(std::string& out, std::size_t value) {
  char digits[24];
  // Twenty-four chars hold the twenty digits of any 64-bit size_t, so to_chars has room for every
  // value.
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

bool sends_body(const Response& res, const ResponseFraming& framing) {
  return response_sends_body(res.status, framing.head_request);
}

void append_response_head(std::string& out, const Response& res, const ResponseFraming& framing) {
  const unsigned code = res.status;
  if (code > 999) throw std::invalid_argument("invalid status-code");
  // Version 11 and status 404 give "HTTP/1.1 404 ", and each digit is taken separately, so a
  // status of 42 prints as "042".
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + framing.version / 10 % 10),
                       '.',
                       static_cast<char>('0' + framing.version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.append(line, sizeof line);
  out += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  out += "\r\n";

  const auto& headers = res.headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& h = headers[i];
    if (is_server_set_field(h.name)) continue;
    bool seen = false;
    // Each name is compared case-insensitively with every earlier one, so headers A:1, B:2, a:3 go
    // out as A:1, a:3, B:2.
    for (std::size_t j = 0; j < i && !seen; ++j) seen = ascii_iequals(headers[j].name, h.name);
    if (seen) continue;  // already out with the first of its name
    append_field(out, h.name, h.value);
    for (std::size_t k = i + 1; k < headers.size(); ++k) {
      if (ascii_iequals(headers[k].name, h.name)) append_field(out, headers[k].name, headers[k].value);
    }
  }
  append_field(out, "Date", framing.date.empty() ? http_date_now() : framing.date);
  // HTTP/1.0 closes by default, so only keep-alive is announced, while 1.1 keeps alive by default,
  // so only close is.
  if (framing.version < 11) {
    if (framing.keep_alive) append_field(out, "Connection", "keep-alive");
  } else if (!framing.keep_alive) {
    append_field(out, "Connection", "close");
  }
  if (const auto length = response_length(res, framing.head_request); length.announced) {
    out += "Content-Length: ";
    // A length the handler set goes out as its text, unparsed.
    if (length.given) {
      out += *length.given;
    } else {
      append_number(out, length.body);
    }
    out += "\r\n";
  }
  out += "\r\n";
}

void ResponseQueue::push(Response res, const ResponseFraming& framing) {
  append_response_head(text_, res, framing);
  ++count_;
  // HEAD and bodiless statuses still count as a queued response but add no body bytes.
  if (!sends_body(res, framing) || res.body.empty()) return;
  // A body of exactly 16 KiB is copied, while one byte more is moved, recorded at the text's
  // length after its own head so that it follows that head.
  if (res.body.size() <= kCopyLimit) {
    text_ += res.body;
    return;
  }
  moved_bytes_ += res.body.size();
  // The hold moves along with the body, so whatever it keeps lives until clear drops the entry
  // after the write.
  moved_.push_back({text_.size(), std::move(res.body), std::move(res.hold)});
}

std::span<boost::asio::const_buffer> ResponseQueue::buffers() {
  buffers_.clear();
  std::size_t from = 0;
  for (const auto& m : moved_) {
    // This is the text between the previous moved body and this one, and two moved bodies with no
    // text between them add no empty buffer.
    if (m.at > from) buffers_.emplace_back(text_.data() + from, m.at - from);
    buffers_.emplace_back(m.body.data(), m.body.size());
    from = m.at;
  }
  if (text_.size() > from) buffers_.emplace_back(text_.data() + from, text_.size() - from);
  return buffers_;
}

void ResponseQueue::clear() {
  // Text that grew past 64 KiB is released, while smaller capacity stays for the next responses.
  if (text_.capacity() > kKeptCapacity) {
    std::string().swap(text_);
  } else {
    text_.clear();
  }
  moved_.clear();
  buffers_.clear();
  moved_bytes_ = 0;
  count_ = 0;
}

bool holds_whole_head(std::string_view bytes) {
  while (bytes.starts_with("\r\n")) bytes.remove_prefix(2);
  // "\r\nGET / HTTP/1.1\r\n\r\n" counts as whole once its leading empty line is stripped, but a
  // bare "\r\n\r\n" strips to nothing and does not.
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace korvel::net::detail
