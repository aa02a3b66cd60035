// What the peer's frames do: nghttp2's callbacks while it reads. They only record per-stream
// state (a new stream, its header fields, its body bytes, its end) and queue what the session
// does next; no I/O and no handler runs inside them.
#include <nghttp2/nghttp2.h>

#include "net/framing.hpp"
#include "net/http2/core.hpp"

namespace korvel::net::detail {

// A client opens each new stream on an id above all it used before (RFC 9113 5.1.1): a HEADERS
// on a lower id is either for a stream nghttp2 still holds (it decides), a late one for a
// stream we reset (ignored), or an attempt to open a stream that can no longer be opened. For
// the last, nghttp2, which forgets closed streams after a while, would drop the frame unseen.
int Http2Core::on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
  auto& self = of(user);
  const std::int32_t id = hd->stream_id;
  if (hd->type != NGHTTP2_HEADERS || id % 2 == 0) return 0;
  if (id > self.highest_opened_) {
    self.highest_opened_ = id;
    return 0;
  }
  if (nghttp2_session_find_stream(session, id) != nullptr) return 0;
  // After our GOAWAY, streams above the one it named are ignored, whatever their frames.
  if (self.closing_.goaway_said()) return 0;
  if (self.resets_.server_reset_lately(id)) return 0;
  self.closing_.peer_broke_protocol();
  self.submit_goaway(NGHTTP2_PROTOCOL_ERROR);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Http2Core::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = of(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
    // The advertised list size bounds each field section, the trailers apart from the head.
    if (auto* st = self.streams_.find(frame->hd.stream_id)) st->header_bytes = 0;
    return 0;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& req = self.streams_.open(frame->hd.stream_id, self.ex_).request;
  req.http2 = true;
  req.tls = self.cx_.tls;
  req.peer_ip = self.cx_.peer_ip;
  return 0;
}

void Http2Core::refuse(H2Stream& st) {
  if (st.refused) return;
  st.refused = true;
  submit_reset(st.id, NGHTTP2_PROTOCOL_ERROR);
}

// The body's bytes against the content-length it announced.
void Http2Core::check_body_length(H2Stream& st, bool ended) {
  if (!body_agrees(st.rules.content_length, st.data_received, ended)) refuse(st);
}

int Http2Core::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto& self = of(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  const bool request_head = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  if (!request_head && frame->headers.cat != NGHTTP2_HCAT_HEADERS) return 0;
  auto* st = self.streams_.find(frame->hd.stream_id);
  if (!st || st->refused || st->refusal) return 0;
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > self.limits_.requests.head_bytes) {
    // Answered as HTTP/1.1 answers a head past its limit. nghttp2 still decodes the rest of the
    // block (the compression state needs it), but nothing of it is kept.
    st->refusal = 431;
    st->wake.notify();
    return 0;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!accept_request_field(st->rules, n, v, !request_head)) {
    self.refuse(*st);
    return 0;
  }
  if (request_head) add_request_field(st->request, n, std::string(v));  // trailer fields are not passed on
  return 0;
}

int Http2Core::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = of(user);
  auto* st = self.streams_.find(frame->hd.stream_id);
  if (frame->hd.type == NGHTTP2_RST_STREAM && st && !st->response_done) self.count_reset();
  if (!st) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (st->refused) return 0;
    // A head cut short at its limit may lack what the rules ask for; it is answered all the same.
    if (!st->refusal && !accept_request(st->rules, st->request.method, st->request.target)) {
      self.refuse(*st);
      return 0;
    }
    if (!st->refusal && st->request.target.size() > self.limits_.requests.target_bytes) st->refusal = 414;
    if (st->refusal) {
      st->remote_closed = end_stream;
      self.respond(*st, Response{.status = *st->refusal});
      return 0;
    }
    if (st->request.target.empty() && st->request.authority) st->request.target = *st->request.authority;
    self.cx_.tracker->request_seen();
    st->remote_closed = end_stream;
    if (end_stream) self.check_body_length(*st, true);
    if (st->refused) return 0;
    self.handlers_.arrived(self.streams_.share(frame->hd.stream_id));
    return 0;
  }
  if (frame->hd.type == NGHTTP2_HEADERS && !end_stream) {
    self.refuse(*st);  // a trailing section must end the stream
    return 0;
  }
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
    self.check_body_length(*st, true);
    st->remote_closed = !st->refused;
    st->wake.notify();
  }
  return 0;
}

int Http2Core::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user) {
  auto& self = of(user);
  auto* st = self.streams_.find(stream_id);
  if (st) {
    st->data_received += len;
    self.check_body_length(*st, false);
  }
  if (!st || st->refused) {
    self.give_back(stream_id, len);
    return 0;
  }
  if (const std::size_t n = st->inbox.arrive(reinterpret_cast<const char*>(data), len)) self.give_back(stream_id, n);
  if (st->inbox.dropping()) {
    self.reset_if_over_discard_limit(*st);
  } else {
    st->wake.notify();
  }
  return 0;
}

int Http2Core::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  auto& self = of(user);
  auto st = self.streams_.close(stream_id);
  if (!st) return 0;
  st->wake.notify();
  self.handlers_.closed(*st);
  return 0;
}

void Http2Core::count_reset() {
  if (resets_.peer_reset() && closing_.calm_down()) submit_goaway(NGHTTP2_ENHANCE_YOUR_CALM);
}

int Http2Core::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = of(user);
  if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) self.data_sent_ = true;
  if (frame->hd.type == NGHTTP2_GOAWAY) self.closing_.goaway_went_out();
  if (frame->hd.type == NGHTTP2_RST_STREAM) self.resets_.server_reset(frame->hd.stream_id);
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (!end_stream || (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS)) return 0;
  if (auto* st = self.streams_.find(frame->hd.stream_id)) {
    st->response_done = true;
    self.reset_if_over_discard_limit(*st);
  }
  return 0;
}

// The response is complete while the client still sends a large body nobody will read, or
// one that stopped coming.
void Http2Core::reset_if_over_discard_limit(H2Stream& st) {
  if (st.response_done && !st.remote_closed && !st.reset_sent &&
      (st.inbox.discarded() > limits_.http2.discard_bytes || st.body_stalled)) {
    st.reset_sent = true;
    submit_reset(st.id, NGHTTP2_NO_ERROR);
  }
}

}  // namespace korvel::net::detail
