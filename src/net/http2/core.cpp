// The session's state machine around nghttp2: set-up, the bytes in and out, the one checker of
// nghttp2's results, and the handlers the request streams run.
#include "net/http2/core.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "support/log.hpp"

namespace korvel::net::detail {

namespace asio = boost::asio;

Http2Core::Http2Core(ConnectionContext& cx)
    : cx_(cx),
      limits_(*cx.limits),
      ex_(cx.tracker->executor),
      handlers_(limits_.http2),
      resets_(limits_.http2),
      writer_wake_(ex_),
      idle_wake_(ex_),
      limit_(ex_, cx.request_limit) {}

Http2Core::~Http2Core() {
  if (session_) nghttp2_session_del(session_);
}

bool Http2Core::checked(long rv, std::string_view doing, Blame blame) {
  if (rv >= 0) return true;
  const int code = static_cast<int>(rv);
  // A peer's broken frames are its own affair, logged below the default level; a call of ours
  // that fails is the server's fault.
  const auto level = blame == Blame::peer ? support::LogLevel::info : support::LogLevel::error;
  support::log_event(level, support::log_target::http, "http2 session failed",
                     {{"while", doing}, {"error", nghttp2_strerror(code)}});
  if (blame == Blame::peer) {
    closing_.peer_failed(rv);
  } else {
    closing_.server_failed();
  }
  writer_wake_.notify();
  return false;
}

bool Http2Core::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (!checked(nghttp2_session_callbacks_new(&callbacks), "allocating the session callbacks")) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Http2Core::on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Core::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Core::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Core::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Core::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Core::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2Core::on_frame_send);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &Http2Core::send_response_data);
  nghttp2_option* option = nullptr;
  if (!checked(nghttp2_option_new(&option), "allocating the session options")) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  // nghttp2's request checks also reset a request that names no authority at all, which the
  // router must answer as over HTTP/1.1; the session applies the same rules without that one.
  nghttp2_option_set_no_http_messaging(option, 1);
  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (!checked(rv, "creating the session")) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.http2.streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits_.http2.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.requests.head_bytes)},
  };
  return checked(nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)),
                 "submitting the settings") &&
         checked(nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, limits_.http2.connection_window),
                 "widening the connection window");
}

void Http2Core::feed(const std::uint8_t* data, std::size_t size) {
  if (closing_.over() || size == 0) return;
  checked(nghttp2_session_mem_recv(session_, data, size), "reading the peer's frames", Blame::peer);
  handlers_.read_done();
  start_waiting();
  writer_wake_.notify();
}

bool Http2Core::drain(OutBatch& out, std::size_t limit) {
  batch_ = &out;
  batch_limit_ = limit;
  struct Unset {
    OutBatch*& batch;
    ~Unset() { batch = nullptr; }
  } unset{batch_};
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (!checked(n, "framing what goes out")) return false;
    if (n == 0) break;
    out.copy(data, static_cast<std::size_t>(n));
  }
  return true;
}

bool Http2Core::wants_io() const {
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

std::uint32_t Http2Core::last_processed_stream() const {
  return static_cast<std::uint32_t>(nghttp2_session_get_last_proc_stream_id(session_));
}

void Http2Core::submit_reset(std::int32_t stream_id, std::uint32_t code) {
  checked(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, code), "resetting a stream");
}

void Http2Core::submit_goaway(std::uint32_t code) {
  checked(nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), code,
                                nullptr, 0),
          "submitting GOAWAY");
}

void Http2Core::give_back(std::int32_t stream_id, std::size_t n) {
  checked(nghttp2_session_consume(session_, stream_id, n), "giving back flow-control window");
}

// Starts the streams that wait while the queue's bounds allow; none once the connection is
// over or the peer has gone.
void Http2Core::start_waiting() {
  while (closing_.starts_handlers()) {
    auto turn = handlers_.next(streams_);
    if (!turn.stream) return;
    if (turn.refused) {
      submit_reset(turn.stream->id, NGHTTP2_REFUSED_STREAM);
      continue;
    }
    spawn_handler(turn.stream);
  }
}

void Http2Core::spawn_handler(const std::shared_ptr<H2Stream>& st) {
  auto self = shared_from_this();
  auto signal = std::make_shared<asio::cancellation_signal>();
  st->cancel = signal;
  // The spawned coroutine keeps its cancellation state inside the signal and still touches it
  // after serve_stream has returned (and possibly after the stream state is freed). The
  // completion handler runs inline in that coroutine's last step, so it hands the signal to a
  // posted no-op, which frees it once the coroutine has fully unwound.
  auto ex = ex_;
  asio::co_spawn(ex_, serve_stream(self, st),
                 asio::bind_cancellation_slot(signal->slot(), [signal, ex](std::exception_ptr error) mutable {
                   log_connection_failure(error, "stream");
                   asio::post(ex, [keep = std::move(signal)] {});
                 }));
}

asio::awaitable<void> Http2Core::serve_stream(std::shared_ptr<Http2Core> self, std::shared_ptr<H2Stream> st) {
  // Whatever happens below, the session stops waiting for this stream.
  struct Finish {
    Http2Core& session;
    std::shared_ptr<H2Stream> st;
    std::uint64_t ticket = 0;
    ~Finish() {
      session.limit_.finish(ticket);
      st->cancel.reset();
      session.handlers_.finished(st);
      session.idle_wake_.notify();
      // Posted: a handler started from inside this unwinding would run within it.
      asio::post(session.ex_, [self = session.shared_from_this()] {
        self->start_waiting();
        self->writer_wake_.notify();
      });
    }
  } finish{*this, st};
  // The spawned handler begins a moment later: the client may have reset the stream or left
  // meanwhile, and then nobody would get its answer.
  if (st->closed || !closing_.starts_handlers() || peer_has_left()) co_return;
  Request& req = st->request;
  auto body = std::make_shared<Http2Body>(self, st);
  req.body = body;
  // The signal outlives the handler: the spawn's completion keeps it.
  finish.ticket = limit_.start(req, *st->cancel);
  Response res = co_await call_handler(*cx_.handler, req, *cx_.tracker);
  body->end();
  req.body.reset();
  // The trailers went past their limit: the handler answered a body that never ended properly.
  if (st->refusal) res = Response{.status = *st->refusal};
  try {
    respond(*st, std::move(res));
  } catch (...) {
    log_connection_failure(std::current_exception(), "stream");
    if (!closing_.over() && !st->closed) submit_reset(st->id, NGHTTP2_INTERNAL_ERROR);
    writer_wake_.notify();
  }
}

bool Http2Core::peer_has_left() const {
  if (!cx_.tracker->socket) return true;
  // A peer that has sent its last byte is gone to this session too: once the reader gets there,
  // the connection ends.
  return peer_end(*cx_.tracker->socket).finished_sending;
}

void Http2Core::cancel_handlers() { handlers_.cancel_running(); }

// The connection is over: no stream gets further bytes, so a body reader must not wait.
void Http2Core::end_streams() {
  closing_.end();
  std::vector<std::shared_ptr<H2Stream>> all(handlers_.running().begin(), handlers_.running().end());
  for (const auto& [id, st] : streams_) all.push_back(st);
  for (auto& st : all) st->wake.notify();
}

void Http2Core::begin_goaway() {
  if (!closing_.go_away()) return;
  submit_goaway(NGHTTP2_NO_ERROR);
  writer_wake_.notify();
}

}  // namespace korvel::net::detail
