// An HTTP/2 response on its way out: the header list submitted for a handler's response, and the
// batch of one write, which copies frames and refers to large body parts where they lie.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http2/response.hpp"

namespace korvel::net::detail {
namespace {

// The handler's fields in lower case, without those of the connection or the server's own, then
// the server's date and length.
TEST(NetHttp2Response, HeaderListOfAHandlersResponse) {
  Response res{.status = 201,
               .headers = {{"Content-Type", "application/json"},
                           {"Connection", "close"},
                           {"Keep-Alive", "5"},
                           {"Transfer-Encoding", "chunked"},
                           {"Upgrade", "h2c"},
                           {"Date", "then"},
                           {"Content-Length", "1"},
                           {"ETag", "\"3\""}},
               .body = "{}"};
  const auto list = response_header_list(res, false);
  std::vector<std::string> names;
  for (const auto& [name, value] : list.fields) names.push_back(name);
  const std::vector<std::string> expected{":status", "content-type", "etag", "date", "content-length"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(list.fields.front().second, "201");
  EXPECT_EQ(list.fields[2].second, "\"3\"");
  EXPECT_NE(list.fields[3].second, "then");
  EXPECT_EQ(list.fields.back().second, "2");
  EXPECT_TRUE(list.with_body);
}

TEST(NetHttp2Response, WriteBatchKeepsOrderAndSendsLargePartsFromWhereTheyLie) {
  OutBatch batch;
  const std::string large(64 * 1024, 'L');
  batch.copy("ab", 2);
  batch.copy("cd", 2);
  batch.refer(nullptr, std::string_view(large).substr(0, 100));
  batch.copy("ef", 2);
  batch.refer(nullptr, std::string_view(large).substr(100, 5));
  batch.refer(nullptr, std::string_view(large).substr(105, 5));
  EXPECT_EQ(batch.size(), 116u);
  const auto buffers = batch.buffers();
  ASSERT_EQ(buffers.size(), 5u);  // copied pieces that follow each other are one
  std::string all;
  for (const auto& b : buffers) all.append(static_cast<const char*>(b.data()), b.size());
  EXPECT_EQ(all, "abcd" + large.substr(0, 100) + "ef" + large.substr(100, 10));
  EXPECT_EQ(buffers[1].data(), large.data());  // sent from where it lies
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.buffers().empty());
}

}  // namespace
}  // namespace korvel::net::detail
