// HTTP/1.1 response bytes: the hand-written head must match, byte for byte, what Beast's
// serializer writes for the same response, and the queue must keep responses whole and in order.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>

#include "net/http1_response.hpp"
#include "support/text.hpp"

namespace korvel::net::detail {
namespace {

namespace http = boost::beast::http;

// A fixed date gives both writers identical Date lines. Each helper uses it whenever the framing
// leaves the date empty.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// The response as Beast writes it when given the same fields and framing, with the server's
// Date after the handler's fields.
std::string beast_bytes(Response res, ResponseFraming framing) {
  if (framing.date.empty()) framing.date = kDate;
  // Integer division makes 100 through 199 bodiless, but not 99, whose quotient is 0. That is why
  // 99 and 999 are written with bodies.
  bool bodiless = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  std::optional<std::string> given_length;
  http::response_header<> fields;
  fields.result(res.status);
  fields.version(framing.version);
  for (const auto& h : res.headers) {
    auto name = support::ascii_lower(h.name);
    // Only the first content-length the handler gave is kept, as text. A HEAD for
    // {"Content-Length","999"} repeats "999" unparsed.
    if (name == "content-length" && !given_length) given_length = h.value;
    // Names are compared in lower case, so framing fields and Date are dropped whatever case the
    // handler wrote them in.
    if (name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "date") continue;
    fields.insert(h.name, h.value);
  }
  // Date is inserted after every handler field, which fixes its place in the head.
  fields.insert(http::field::date, framing.date);
  // Each buffer is consumed by its full size. Without that, next would offer the same bytes again
  // and the loop would not end.
  auto serialize = [](auto& message) {
    http::serializer<false, typename std::decay_t<decltype(message)>::body_type> sr(message);
    std::string out;
    boost::system::error_code ec;
    while (!sr.is_done()) {
      sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        out += boost::beast::buffers_to_string(buffers);
        sr.consume(boost::asio::buffer_size(buffers));
      });
    }
    return out;
  };
  // HEAD and bodiless statuses get an empty body, so nothing follows the head, and any length is
  // set by hand.
  if (framing.head_request || bodiless) {
    http::response<http::empty_body> out(std::move(fields));
    out.keep_alive(framing.keep_alive);
    if (!bodiless) {
      // HEAD announces the handler's length if one was given, otherwise the size of the body a GET
      // would send.
      if (given_length) {
        out.set(http::field::content_length, *given_length);
      } else {
        out.content_length(res.body.size());
      }
    }
    return serialize(out);
  }
  http::response<http::string_body> out(std::move(fields), std::move(res.body));
  out.keep_alive(framing.keep_alive);
  // prepare_payload derives Content-Length from the string body, replacing nothing, since the
  // handler's length was dropped above.
  out.prepare_payload();
  return serialize(out);
}

// Concatenates the queue's buffers as they stand, without consuming or clearing them.
std::string queue_bytes(ResponseQueue& queue) {
  std::string out;
  for (const auto& b : queue.buffers()) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

std::string our_bytes(Response res, ResponseFraming framing) {
  if (framing.date.empty()) framing.date = kDate;
  ResponseQueue queue;
  queue.push(std::move(res), framing);
  return queue_bytes(queue);
}

TEST(NetHttp1Response, HeadsMatchBeastByteForByte) {
  const std::vector<Header> plain{{"content-type", "application/json"}, {"cache-control", "no-store"}};
  const std::vector<Header> framing_given{{"Content-Length", "999"},
                                          {"transfer-encoding", "chunked"},
                                          {"Connection", "keep-alive, Upgrade"},
                                          {"Date", "Thu, 01 Jan 1970 00:00:00 GMT"},
                                          {"ETag", "\"7\""}};
  const std::vector<Header> repeated{{"Set-Cookie", "a=1"}, {"x-one", "1"}, {"set-cookie", "b=2"},
                                     {"X-ONE", "2"},        {"x-two", ""},  {"SET-COOKIE", "c=3"}};
  const std::vector<Header> none;
  // One byte past ResponseQueue::kCopyLimit, so this case sits just above that limit.
  const std::string large(ResponseQueue::kCopyLimit + 1, 'x');
  struct Case {
    unsigned status;
    const std::vector<Header>* headers;
    std::string body;
  } cases[] = {
      {200, &plain, "{\"ok\":true}"},
      {200, &none, ""},
      {404, &plain, "{\"error\":\"x\"}"},
      {204, &plain, ""},
      {304, &framing_given, ""},
      {101, &none, ""},
      {200, &framing_given, "body"},
      {201, &repeated, "{}"},
      {599, &plain, "?"},
      {408, &none, "{}"},
      {431, &none, ""},
      {200, &plain, large},
      {99, &none, "low"},
      {999, &repeated, ""},
  };
  // Each case runs in eight framings: HTTP/1.0 and 1.1, GET and HEAD, keep-alive and close.
  for (const auto& c : cases) {
    for (unsigned version : {10u, 11u}) {
      for (bool head_request : {false, true}) {
        for (bool keep_alive : {false, true}) {
          Response res{.status = c.status, .headers = *c.headers, .body = c.body};
          ResponseFraming framing{.head_request = head_request, .version = version, .keep_alive = keep_alive};
          EXPECT_EQ(our_bytes(res, framing), beast_bytes(res, framing))
              << c.status << " HTTP/" << version << (head_request ? " HEAD" : " GET")
              << (keep_alive ? " keep-alive" : " close") << " headers " << c.headers->size();
        }
      }
    }
  }
  // Status 1000 has four digits, and pushing it throws invalid_argument. Statuses 99 and 999 above
  // are written like any other.
  Response too_high{.status = 1000};
  EXPECT_THROW(our_bytes(too_high, {}), std::invalid_argument);
}

TEST(NetHttp1Response, QueueKeepsResponsesWholeAndInOrder) {
  // Three times kCopyLimit, so these bodies lie well above that limit, unlike the small first and
  // last bodies.
  const std::string large(ResponseQueue::kCopyLimit * 3, 'L');
  std::vector<std::pair<Response, ResponseFraming>> responses{
      {{.status = 200, .headers = {{"a", "1"}}, .body = "first"}, {}},
      {{.status = 200, .body = large}, {}},
      {{.status = 200, .body = large}, {.head_request = true}},
      {{.status = 204}, {}},
      {{.status = 200, .body = large + "2"}, {}},
      {{.status = 400, .body = "last"}, {.keep_alive = false}},
  };
  // Every response gets kDate so the expected bytes match byte for byte.
  for (auto& [res, framing] : responses) framing.date = kDate;
  ResponseQueue queue;
  // The second round shows that clear leaves the queue fit for reuse, with its counts back at
  // zero.
  for (int round = 0; round < 2; ++round) {
    std::string expected;
    for (const auto& [res, framing] : responses) {
      expected += beast_bytes(res, framing);
      queue.push(res, framing);
    }
    // count() counts responses and bytes() totals all their buffers, heads and bodies together.
    EXPECT_EQ(queue.count(), responses.size());
    EXPECT_EQ(queue.bytes(), expected.size());
    EXPECT_EQ(queue_bytes(queue), expected);
    // Advancing the buffers in place (as a partial write does) leaves the rest intact.
    auto buffers = queue.buffers();
    // This needs the first buffer to hold at least 10 bytes, which the first response's head does.
    buffers.front() += 10;
    std::string rest;
    for (const auto& b : buffers) rest.append(static_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(rest, expected.substr(10));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);
  }
}

TEST(NetHttp1Response, EveryHeadCarriesTheDateOfNow) {
  ResponseQueue queue;
  // The handler's 1970 Date must give way to the server's current one.
  queue.push({.status = 204, .headers = {{"date", "Thu, 01 Jan 1970 00:00:00 GMT"}}}, {});
  const std::string head = queue_bytes(queue);
  const auto at = head.find("\r\nDate: ");
  ASSERT_NE(at, std::string::npos) << head;
  // The search resumes after the first "Date: " to prove there is no second.
  EXPECT_EQ(head.find("Date: ", at + 8), std::string::npos) << "one Date: " << head;
  EXPECT_EQ(head.find("1970"), std::string::npos) << "the handler's date gives way: " << head;
  // A date in this format is 29 characters (kDate is one), so the substring spans exactly one
  // date.
  const std::string date = head.substr(at + 8, 29);
  EXPECT_TRUE(date.ends_with(" GMT")) << date;
}

// A head is whole once a blank line ends a header section. Bytes after it, such as a pipelined
// request, do not matter.
TEST(NetHttp1Response, WholeHeadIsTheEndOfAHeaderSection) {
  EXPECT_TRUE(holds_whole_head("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(holds_whole_head("GET / HTTP/1.1\r\n\r\nGET /next HT"));
  EXPECT_FALSE(holds_whole_head(""));
  EXPECT_FALSE(holds_whole_head("GET / HTTP/1.1\r\nHost: h\r\n"));
  // A trailing CR without its LF does not end the section.
  EXPECT_FALSE(holds_whole_head("GET / HTTP/1.1\r\nHost: h\r\n\r"));
  // Empty lines before a request line are skipped, not taken for a head.
  EXPECT_FALSE(holds_whole_head("\r\n\r\n"));
  // Three skipped empty lines and a request line still missing the blank line that would end it.
  EXPECT_FALSE(holds_whole_head("\r\n\r\n\r\nGET / HTTP/1.1\r\n"));
  // Once the two leading CRLFs are skipped, the request's own blank line ends the head.
  EXPECT_TRUE(holds_whole_head("\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
}

}  // namespace
}  // namespace korvel::net::detail
