// The response submission: a handler's response becomes nghttp2's header list and a data
// source that reads straight from the response body. The DATA frames are not filled by nghttp2
// (NGHTTP2_DATA_FLAG_NO_COPY): each frame's header goes into the write's batch and its payload
// stays in the body, which the write then sends from where it lies.
#include <nghttp2/nghttp2.h>

#include <algorithm>

#include "net/framing.hpp"
#include "net/http2/core.hpp"
#include "net/http_date.hpp"
#include "net/request_text.hpp"

namespace korvel::net::detail {

ResponseHeaderList response_header_list(Response& res, bool head_request) {
  ResponseHeaderList list;
  // Worked out before the values move: `given` points into the headers.
  const ResponseLength length = response_length(res, head_request);
  std::string announced;
  if (length.announced) announced = length.given ? *length.given : std::to_string(length.body);
  list.fields.reserve(res.headers.size() + 3);
  list.fields.emplace_back(":status", std::to_string(res.status));
  for (auto& h : res.headers) {
    auto name = lower_ascii(h.name);
    if (is_connection_specific_field(name) || is_server_set_field(name)) continue;
    list.fields.emplace_back(std::move(name), std::move(h.value));
  }
  list.fields.emplace_back("date", std::string(http_date_now()));
  if (length.announced) list.fields.emplace_back("content-length", std::move(announced));
  list.with_body = response_sends_body(res.status, head_request) && !res.body.empty();
  return list;
}

void OutBatch::copy(const void* data, std::size_t n) {
  if (n == 0) return;
  const auto* bytes = static_cast<const char*>(data);
  if (pieces_.empty() || pieces_.back().referred) pieces_.push_back({nullptr, copied_.size(), 0});
  copied_.insert(copied_.end(), bytes, bytes + n);
  pieces_.back().n += n;
  size_ += n;
}

void OutBatch::refer(std::shared_ptr<const H2Stream> owner, std::string_view part) {
  if (part.empty()) return;
  if (owners_.empty() || owners_.back() != owner) owners_.push_back(std::move(owner));
  pieces_.push_back({part.data(), 0, part.size()});
  size_ += part.size();
}

std::span<const boost::asio::const_buffer> OutBatch::buffers() {
  buffers_.clear();
  for (const auto& p : pieces_) buffers_.emplace_back(p.referred ? p.referred : copied_.data() + p.at, p.n);
  return buffers_;
}

void OutBatch::clear() {
  copied_.clear();
  pieces_.clear();
  owners_.clear();
  buffers_.clear();
  size_ = 0;
}

// Every response a handler answers is submitted, however much the connection already holds
// unsent: its body is in memory either way (DATA is sent from the body itself), and held back it
// would stall a stream whose window is open behind one whose window the client keeps shut, as a
// client that waits for every answer's head before it reads any body does. What bounds a peer
// that does not read is that no further handler starts past `http2.response_bytes` (see
// `HandlerQueue::next`) and the write deadline, which drops a peer that takes nothing.
void Http2Core::respond(H2Stream& st, Response res) {
  if (closing_.over() || st.closed) return;
  if (const std::size_t held = st.inbox.drop_rest()) give_back(st.id, held);
  auto list = response_header_list(res, st.request.method == "HEAD");
  // A body that is not sent (HEAD, 304) is not held for the peer either.
  if (!list.with_body) std::string().swap(res.body);
  std::vector<nghttp2_nv> nv;
  nv.reserve(list.fields.size());
  for (auto& [name, value] : list.fields) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                  name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  st.response = std::move(res);
  nghttp2_data_provider provider{};
  provider.read_callback = &Http2Core::read_response;
  checked(nghttp2_submit_response(session_, st.id, nv.data(), nv.size(), list.with_body ? &provider : nullptr),
          "submitting a response");
  writer_wake_.notify();
}

// Only says how much of the body the next DATA frame carries; `send_response_data` puts it in.
ssize_t Http2Core::read_response(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source*, void* user) {
  // Looked up by id rather than through a pointer kept by nghttp2, so no stale state is read.
  auto* st = of(user).streams_.find(stream_id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const auto& body = st->response.body;
  const std::size_t n = std::min(length, body.size() - st->sent);
  st->sent += n;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (st->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// One whole DATA frame into the batch, in the order nghttp2 frames them: the frame header, the
// pad length when padded, the payload from the body, the padding. Called from inside
// nghttp2_session_mem_send, between the frames it returns, so the batch keeps their order.
int Http2Core::send_response_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                                  std::size_t length, nghttp2_data_source*, void* user) {
  auto& self = of(user);
  auto st = self.streams_.share(frame->hd.stream_id);
  if (!st || !self.batch_) return NGHTTP2_ERR_CALLBACK_FAILURE;
  const std::string& body = st->response.body;
  if (length > body.size() - st->payload_out) return NGHTTP2_ERR_CALLBACK_FAILURE;
  auto& out = *self.batch_;
  out.copy(framehd, 9);
  const std::size_t padding = frame->data.padlen > 0 ? frame->data.padlen - 1 : 0;
  if (frame->data.padlen > 0) {
    const auto pad_length = static_cast<std::uint8_t>(padding);
    out.copy(&pad_length, 1);
  }
  const std::string_view part(body.data() + st->payload_out, length);
  st->payload_out += length;
  if (body.size() <= OutBatch::kCopyLimit) {
    out.copy(part.data(), part.size());
  } else {
    out.refer(std::move(st), part);
  }
  static constexpr std::uint8_t zeros[256] = {};
  out.copy(zeros, padding);
  // nghttp2 would go on framing as far as the windows reach; one write takes a batch at most,
  // so that the write deadline keeps measuring the peer's progress.
  return out.size() >= self.batch_limit_ ? NGHTTP2_ERR_PAUSE : 0;
}

}  // namespace korvel::net::detail
