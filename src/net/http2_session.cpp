// HTTP/2 on one stream. nghttp2 is used as a pure state machine: one coroutine feeds it the
// bytes read, another drains what it wants to send; its callbacks only record per-stream
// state. Each request stream runs its handler in a coroutine of its own on the connection's
// executor. Received body bytes count against the flow-control windows until the handler takes
// them, so an upload waits for its reader instead of piling up in memory.
//
// Lifetimes: a stream's state is shared by the session's map and by the coroutines that use it;
// nghttp2 closing a stream only marks it closed and wakes its waiters. The handler's
// cancellation signal is kept apart from the stream state: the coroutine machinery still reads
// it after the handler's own frame is gone, so it is released only once that has unwound.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstring>
#include <map>
#include <vector>

#include "net/connection.hpp"
#include "net/http_date.hpp"
#include "net/request_text.hpp"
#include "support/decimal.hpp"

namespace korvel::net::detail {

namespace beast = boost::beast;
using asio::use_awaitable;

namespace {

// Streams the server reset, remembered so that frames the client sent before it saw the reset
// are ignored as they must be (RFC 9113 5.1); beyond this many the oldest is forgotten.
constexpr std::size_t kRememberedResets = 1024;

// Handlers running for all HTTP/2 connections together (see `Limits::Http2::handlers_in_total`).
std::atomic<std::size_t> handlers_in_total{0};

// Wakes one coroutine waiting on the same executor; the waiter re-checks its condition.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  void notify() { timer.cancel(); }
  asio::awaitable<void> wait(asio::steady_timer::time_point until = asio::steady_timer::time_point::max()) {
    timer.expires_at(until);
    co_await timer.async_wait(asio::as_tuple(use_awaitable));
  }
  asio::steady_timer timer;
};

struct H2Stream {
  H2Stream(std::int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), wake(ex) {}

  std::int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool head_too_large = false;
  // What the header rules need (see `acceptable_field`).
  bool refused = false;       // reset for breaking them; no handler runs
  bool regular_seen = false;  // a regular field has come; no pseudo-header may follow
  unsigned pseudo_seen = 0;
  std::optional<std::uint64_t> content_length;
  std::uint64_t data_received = 0;
  std::string inbox;          // received, not yet taken by the handler, not yet consumed
  bool remote_closed = false; // END_STREAM received
  bool closed = false;        // the stream is gone from the session
  bool discard = false;       // the handler is done; body bytes are dropped on arrival
  bool body_used = false;
  bool response_done = false;  // END_STREAM of the response has been sent
  bool body_stalled = false;   // the handler gave up on a body that stopped coming
  std::size_t discarded = 0;
  bool reset_sent = false;
  Response response;
  std::size_t sent = 0;
  Wakeup wake;
  std::shared_ptr<asio::cancellation_signal> cancel;  // while the handler runs
  bool counted = false;  // holds a place in handlers_in_total
};

}  // namespace

template <class Stream>
class Http2Session : public std::enable_shared_from_this<Http2Session<Stream>> {
 public:
  Http2Session(Stream& stream, ConnectionContext& cx)
      : stream_(stream),
        cx_(cx),
        limits_(*cx.limits),
        ex_(cx.tracker->executor),
        writer_wake_(ex_),
        idle_wake_(ex_),
        limit_(ex_, cx.request_limit) {}

  ~Http2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(beast::flat_buffer& buffer) {
    if (!start()) co_return;
    auto self = this->shared_from_this();
    auto& tracker = *cx_.tracker;
    tracker.on_stop = [this, self] { begin_goaway(); };
    tracker.on_force = [this, self] {
      end_streams();
      cancel_handlers();
      writer_wake_.notify();
    };
    if (tracker.stopping) begin_goaway();
    last_reset_refill_ = std::chrono::steady_clock::now();
    feed(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    reader_running_ = true;
    asio::co_spawn(ex_, read_loop(self), asio::detached);
    co_await write_loop();
    end_streams();
    // Nobody will read what the handlers still running would answer.
    cancel_handlers();
    boost::system::error_code ignored;
    lowest(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    if (reader_running_) {
      // A close with unread bytes resets the connection, and the peer may lose our last frames
      // (a GOAWAY saying why) under it: take what it still sends for a moment.
      Deadline linger(lowest(stream_));
      linger.arm(limits_.http2.close_linger);
      while (reader_running_) co_await idle_wake_.wait();
      linger.disarm();
    }
    lowest(stream_).cancel(ignored);
    // The handlers and the reader refer to this session and the stream; the connection ends
    // only after them.
    while (reader_running_ || !running_.empty()) co_await idle_wake_.wait();
    tracker.on_stop = nullptr;
    tracker.on_force = nullptr;
    lowest(stream_).close(ignored);
  }

 private:
  using Self = Http2Session<Stream>;

  static Self& of(void* user_data) { return *static_cast<Self*>(user_data); }

  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Self::on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Self::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Self::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Self::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Self::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Self::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Self::on_frame_send);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);
    // nghttp2's request checks also reset a request that names no authority at all, which the
    // router must answer as over HTTP/1.1; the session applies the same rules without that one.
    nghttp2_option_set_no_http_messaging(option, 1);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    const auto& h2 = limits_.http2;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, h2.streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(h2.stream_window)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.requests.head_bytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, h2.connection_window);
    return true;
  }

  void feed(const std::uint8_t* data, std::size_t size) {
    if (dead_ || size == 0) return;
    auto rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv < 0) fail(static_cast<int>(rv));
    // Outside nghttp2's callbacks: a cancelled handler may run some of its unwinding at once.
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    signals.swap(to_cancel_);
    for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
    for (auto& st : to_spawn_) waiting_.push_back(st);
    to_spawn_.clear();
    start_waiting();
    writer_wake_.notify();
  }

  std::size_t held_response_bytes() const {
    std::size_t held = 0;
    for (const auto& [id, st] : streams_) held += st->response.body.size() - st->sent;
    return held;
  }

  // Starts the streams that wait, in arrival order, while there is room; a stream reset while
  // it waited never runs.
  void start_waiting() {
    while (!waiting_.empty() && !dead_) {
      auto st = waiting_.front();
      if (st->closed) {
        waiting_.pop_front();
        continue;
      }
      if (running_.size() >= limits_.http2.handlers_per_connection ||
          held_response_bytes() > limits_.http2.response_bytes) {
        return;
      }
      waiting_.pop_front();
      if (handlers_in_total.fetch_add(1) >= limits_.http2.handlers_in_total) {
        handlers_in_total.fetch_sub(1);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
        continue;
      }
      st->counted = true;
      spawn_handler(st);
    }
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Self> /*keeps the session alive*/) {
    std::vector<std::uint8_t> chunk(16 * 1024);
    std::size_t dropped = 0;
    while (dropped < limits_.http2.close_linger_bytes) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
      if (ec) {
        peer_gone_ = true;
        break;
      }
      // Once the session is over, what still comes is only taken so that the close is clean.
      if (dead_ || failed_) {
        dropped += n;
        writer_wake_.notify();
        continue;
      }
      feed(chunk.data(), n);
    }
    reader_running_ = false;
    writer_wake_.notify();
    idle_wake_.notify();
  }

  asio::awaitable<void> write_loop() {
    std::vector<std::uint8_t> out;
    Deadline write_deadline(lowest(stream_));
    Deadline quiet_deadline(lowest(stream_));
    Quiet quiet = Quiet::active;
    // A peer cut off because it took nothing for the write deadline: the kernel drops what it
    // holds for it at once.
    struct ResetWhenStalled {
      Deadline& write;
      Deadline& quiet;
      const Quiet& state;
      tcp::socket& socket;
      ~ResetWhenStalled() {
        if (write.expired() || (quiet.expired() && state == Quiet::stalled)) reset_connection(socket);
      }
    } reset_when_stalled{write_deadline, quiet_deadline, quiet, lowest(stream_)};
    for (;;) {
      if (dead_) co_return;
      // A quiet deadline that ran out ends the connection even while frames still wait to go.
      if (quiet_deadline.expired()) {
        co_await say_goaway(NGHTTP2_NO_ERROR);
        co_return;
      }
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          co_await say_goaway(NGHTTP2_INTERNAL_ERROR);
          co_return;
        }
        if (n == 0) break;
        out.insert(out.end(), data, data + n);
        if (out.size() >= 64 * 1024) break;
      }
      if (!out.empty()) {
        write_deadline.arm(limits_.deadlines.write_stall);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), asio::as_tuple(use_awaitable));
        write_deadline.disarm();
        if (ec) co_return;
        start_waiting();  // sent response bytes may leave room in the budget
        // Frames that are not response data (headers, resets) keep the writer busy but are no
        // progress on the responses the peer's window holds back.
        watch_quiet(quiet_deadline, quiet);
        continue;
      }
      if (failed_) {
        co_await say_goaway(failure_code_);
        co_return;
      }
      if (peer_gone_) co_return;
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) co_return;
      watch_quiet(quiet_deadline, quiet);
      co_await writer_wake_.wait();
    }
  }

  // The session cannot go on (`rv` is what nghttp2 said): the connection ends with a GOAWAY
  // saying why, unless nghttp2 has already sent one.
  void fail(int rv) {
    failed_ = true;
    if (rv == NGHTTP2_ERR_FLOODED) {
      failure_code_ = NGHTTP2_ENHANCE_YOUR_CALM;
    } else if (rv == NGHTTP2_ERR_NOMEM || rv == NGHTTP2_ERR_CALLBACK_FAILURE) {
      failure_code_ = protocol_error_ ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_INTERNAL_ERROR;
    } else {
      failure_code_ = NGHTTP2_PROTOCOL_ERROR;
    }
  }

  // Before a close the server decides, the peer learns which streams were processed and why
  // (RFC 9113 6.8). Written past nghttp2, whose session may be unusable by now; the writer only
  // ever stops between whole frames, so this one lands on a frame boundary.
  asio::awaitable<void> say_goaway(std::uint32_t code) {
    if (goaway_out_) co_return;
    goaway_out_ = true;
    const auto last = static_cast<std::uint32_t>(nghttp2_session_get_last_proc_stream_id(session_));
    const std::array<std::uint8_t, 17> frame{
        0, 0, 8, NGHTTP2_GOAWAY, 0, 0, 0, 0, 0,
        static_cast<std::uint8_t>(last >> 24 & 0x7f), static_cast<std::uint8_t>(last >> 16),
        static_cast<std::uint8_t>(last >> 8), static_cast<std::uint8_t>(last),
        static_cast<std::uint8_t>(code >> 24), static_cast<std::uint8_t>(code >> 16),
        static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    Deadline deadline(lowest(stream_));
    deadline.arm(std::min(limits_.deadlines.write_stall, limits_.http2.goaway_write));
    co_await asio::async_write(stream_, asio::buffer(frame), asio::as_tuple(use_awaitable));
    deadline.disarm();
  }

  enum class Quiet { active, idle, stalled };

  // With nothing to send: a connection without streams may stay so for the idle time; one whose
  // responses wait for the peer's window may wait that long without taking a byte.
  void watch_quiet(Deadline& deadline, Quiet& state) {
    Quiet now = Quiet::active;
    if (streams_.empty() && running_.empty() && waiting_.empty()) {
      now = Quiet::idle;
    } else if (held_response_bytes() > 0) {
      now = Quiet::stalled;
    }
    if (now == state && !(now == Quiet::stalled && data_sent_)) return;
    data_sent_ = false;
    state = now;
    cx_.tracker->set_idle(now == Quiet::idle);
    if (now == Quiet::active) {
      deadline.disarm();
    } else {
      deadline.arm(now == Quiet::idle ? limits_.deadlines.idle : limits_.deadlines.write_stall);
    }
  }

  void cancel_handlers() {
    // A snapshot: a cancelled handler may finish, and leave running_, before this loop ends.
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    for (auto& st : running_) {
      if (st->cancel) signals.push_back(st->cancel);
    }
    for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
  }

  // The connection is over: no stream gets further bytes, so a body reader must not wait.
  void end_streams() {
    dead_ = true;
    std::vector<std::shared_ptr<H2Stream>> all(running_.begin(), running_.end());
    for (auto& [id, st] : streams_) all.push_back(st);
    for (auto& st : all) st->wake.notify();
  }

  void begin_goaway() {
    if (dead_ || goaway_sent_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    writer_wake_.notify();
  }

  void spawn_handler(const std::shared_ptr<H2Stream>& st) {
    running_.push_back(st);
    auto self = this->shared_from_this();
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

  class Body final : public BodySource {
   public:
    Body(std::shared_ptr<Self> session, std::shared_ptr<H2Stream> st)
        : session_(std::move(session)), st_(std::move(st)) {}
    void end() { active_ = false; }
    asio::awaitable<std::string> read_all(std::size_t limit, BodyPace pace) override {
      if (!active_) throw BodyError("request is no longer being served");
      co_return co_await session_->read_body(*st_, limit, pace);
    }

   private:
    std::shared_ptr<Self> session_;
    std::shared_ptr<H2Stream> st_;
    bool active_ = true;
  };

  asio::awaitable<std::string> read_body(H2Stream& st, std::size_t limit, BodyPace pace) {
    if (st.body_used) throw BodyError("request body already read");
    st.body_used = true;
    std::size_t announced = 0;
    if (auto* length = st.request.header("content-length")) {
      if (auto n = support::parse_unsigned_decimal(*length)) {
        if (*n > limit) throw BodyTooLarge();
        announced = *n;
      }
    }
    using Clock = asio::steady_timer::clock_type;
    const auto start = Clock::now();
    const auto never = Clock::time_point::max();
    const auto total_end = pace.total.count() > 0 ? start + pace.total : never;
    auto stall_end = pace.stall.count() > 0 ? start + pace.stall : never;
    std::string out;
    // A body of announced length is held in one buffer of that size, not a chain of doublings.
    out.reserve(announced);
    for (;;) {
      if (!st.inbox.empty()) {
        if (out.size() + st.inbox.size() > limit) throw BodyTooLarge();
        out += st.inbox;
        if (!dead_) nghttp2_session_consume(session_, st.id, st.inbox.size());
        st.inbox.clear();
        writer_wake_.notify();
        if (pace.stall.count() > 0) stall_end = Clock::now() + pace.stall;
      }
      if (st.remote_closed) co_return out;
      if (st.closed || dead_) throw BodyError("request stream ended before its body");
      const auto until = std::min(stall_end, total_end);
      if (until != never && Clock::now() >= until) {
        // Reset once the response is out: the client need not send the rest.
        st.body_stalled = true;
        throw BodyStalled();
      }
      co_await st.wake.wait(until);
    }
  }

  asio::awaitable<void> serve_stream(std::shared_ptr<Self> self, std::shared_ptr<H2Stream> st) {
    // Whatever happens below, the session stops waiting for this stream.
    struct Finish {
      Self& session;
      std::shared_ptr<H2Stream> st;
      std::uint64_t ticket = 0;
      ~Finish() {
        session.limit_.finish(ticket);
        st->cancel.reset();
        if (st->counted) handlers_in_total.fetch_sub(1);
        st->counted = false;
        std::erase(session.running_, st);
        session.idle_wake_.notify();
        // Posted: a handler started from inside this unwinding would run within it.
        asio::post(session.ex_, [self = session.shared_from_this()] {
          self->start_waiting();
          self->writer_wake_.notify();
        });
      }
    } finish{*this, st};
    Request& req = st->request;
    auto body = std::make_shared<Body>(self, st);
    req.body = body;
    // The signal outlives the handler: the spawn's completion keeps it.
    finish.ticket = limit_.start(req, *st->cancel);
    Response res = co_await call_handler(*cx_.handler, req);
    body->end();
    req.body.reset();
    try {
      respond(*st, std::move(res));
    } catch (...) {
      log_connection_failure(std::current_exception(), "stream");
      if (!dead_ && !st->closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      writer_wake_.notify();
    }
  }

  static bool is_connection_header(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade";
  }

  void respond(H2Stream& st, Response res) {
    if (dead_ || st.closed) return;
    // A peer that leaves this much unread gets no further response bodies to hold.
    if (!res.body.empty() && held_response_bytes() > limits_.http2.response_bytes) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_ENHANCE_YOUR_CALM);
      writer_wake_.notify();
      return;
    }
    st.discard = true;
    if (!st.inbox.empty()) {
      nghttp2_session_consume(session_, st.id, st.inbox.size());
      st.discarded += st.inbox.size();
      st.inbox.clear();
    }
    bool head_request = st.request.method == "HEAD";
    bool bodiless_status = res.status == 204 || res.status == 304 || res.status / 100 == 1;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(res.status));
    std::optional<std::string> given_length;
    for (auto& h : res.headers) {
      auto name = lower_ascii(h.name);
      if (is_connection_header(name) || name == "date") continue;
      if (name == "content-length") {
        if (!given_length) given_length = h.value;
        continue;
      }
      fields.emplace_back(std::move(name), std::move(h.value));
    }
    fields.emplace_back("date", std::string(http_date_now()));
    if (!bodiless_status) {
      if (head_request && given_length) {
        fields.emplace_back("content-length", *given_length);
      } else {
        fields.emplace_back("content-length", std::to_string(res.body.size()));
      }
    }
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    st.response = std::move(res);
    bool with_body = !head_request && !bodiless_status && !st.response.body.empty();
    nghttp2_data_provider provider{};
    provider.read_callback = &Self::read_response;
    nghttp2_submit_response(session_, st.id, nv.data(), nv.size(), with_body ? &provider : nullptr);
    writer_wake_.notify();
  }

  static ssize_t read_response(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source*, void* user) {
    // Looked up by id rather than through a pointer kept by nghttp2, so no stale state is read.
    auto* found = of(user).find(stream_id);
    if (!found) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& st = *found;
    const auto& body = st.response.body;
    std::size_t n = std::min(length, body.size() - st.sent);
    std::memcpy(buf, body.data() + st.sent, n);
    st.sent += n;
    if (st.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  H2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // A client opens each new stream on an id above all it used before (RFC 9113 5.1.1): a HEADERS
  // on a lower id is either for a stream nghttp2 still holds (it decides), a late one for a
  // stream we reset (ignored), or an attempt to open a stream that can no longer be opened. For
  // the last, nghttp2, which forgets closed streams after a while, would drop the frame unseen.
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
    auto& self = of(user);
    const std::int32_t id = hd->stream_id;
    if (hd->type != NGHTTP2_HEADERS || id % 2 == 0) return 0;
    if (id > self.highest_opened_) {
      self.highest_opened_ = id;
      return 0;
    }
    if (nghttp2_session_find_stream(session, id) != nullptr) return 0;
    // After our GOAWAY, streams above the one it named are ignored, whatever their frames.
    if (self.goaway_sent_ || self.goaway_out_) return 0;
    if (std::find(self.resets_.begin(), self.resets_.end(), id) != self.resets_.end()) return 0;
    self.protocol_error_ = true;
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                          NGHTTP2_PROTOCOL_ERROR, nullptr, 0);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>(frame->hd.stream_id, self.ex_);
    st->request.http2 = true;
    st->request.tls = self.cx_.tls;
    st->request.peer_ip = self.cx_.peer_ip;
    self.streams_[frame->hd.stream_id] = std::move(st);
    return 0;
  }

  enum Pseudo : unsigned { kMethod = 1, kPath = 2, kScheme = 4, kAuthority = 8 };

  // The request header rules of RFC 9113 (8.2 and 8.3), as nghttp2 applies them, but for the
  // authority, which may be absent. `trailer`: a field of the trailing header section.
  static bool acceptable_field(H2Stream& st, std::string_view n, std::string_view v, bool trailer) {
    auto bytes = [](std::string_view t) { return reinterpret_cast<const std::uint8_t*>(t.data()); };
    if (n.empty()) return false;
    if (n.front() == ':') {
      if (trailer || st.regular_seen) return false;
      unsigned bit = 0;
      if (n == ":method") bit = kMethod;
      if (n == ":path") bit = kPath;
      if (n == ":scheme") bit = kScheme;
      if (n == ":authority") bit = kAuthority;
      if (bit == 0 || (st.pseudo_seen & bit) != 0) return false;
      st.pseudo_seen |= bit;
      switch (bit) {
        case kMethod: return nghttp2_check_method(bytes(v), v.size()) != 0;
        case kPath: return !v.empty() && nghttp2_check_path(bytes(v), v.size()) != 0;
        case kAuthority: return nghttp2_check_authority(bytes(v), v.size()) != 0;
        default: return !v.empty() && nghttp2_check_header_value(bytes(v), v.size()) != 0;
      }
    }
    st.regular_seen = true;
    if (nghttp2_check_header_name(bytes(n), n.size()) == 0) return false;
    if (nghttp2_check_header_value_rfc9113(bytes(v), v.size()) == 0) return false;
    if (is_connection_header(n)) return false;
    if (n == "te" && lower_ascii(v) != "trailers") return false;
    if (n == "content-length" && !trailer) {
      auto length = support::parse_unsigned_decimal(v);
      if (!length) return false;
      if (st.content_length && *st.content_length != *length) return false;
      st.content_length = *length;
    }
    return true;
  }

  static bool acceptable_request(const H2Stream& st) {
    if ((st.pseudo_seen & kMethod) == 0) return false;
    if (st.request.method == "CONNECT") return (st.pseudo_seen & (kAuthority | kPath | kScheme)) == kAuthority;
    if ((st.pseudo_seen & (kPath | kScheme)) != (kPath | kScheme)) return false;
    const auto& path = st.request.target;
    return path.front() == '/' || (path == "*" && st.request.method == "OPTIONS");
  }

  void refuse(H2Stream& st) {
    if (st.refused) return;
    st.refused = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_PROTOCOL_ERROR);
  }

  // The body's bytes against the content-length it announced.
  void check_body_length(H2Stream& st, bool ended) {
    if (!st.content_length) return;
    if (st.data_received > *st.content_length || (ended && st.data_received != *st.content_length)) refuse(st);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& self = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    bool request_head = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    if (!request_head && frame->headers.cat != NGHTTP2_HCAT_HEADERS) return 0;
    auto* st = self.find(frame->hd.stream_id);
    if (!st || st->refused) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > self.limits_.requests.head_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    if (!acceptable_field(*st, n, {reinterpret_cast<const char*>(value), valuelen}, !request_head)) {
      self.refuse(*st);
      return 0;
    }
    if (!request_head) return 0;  // trailer fields are not passed on
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = st->request;
    if (n == ":method") {
      req.method = std::move(v);
    } else if (n == ":path") {
      req.target = std::move(v);
    } else if (n == ":authority") {
      req.authority = std::move(v);
    } else if (!n.empty() && n.front() == ':') {
      // :scheme and :protocol carry nothing the handler uses.
    } else if (n == "cookie") {
      // Clients may split cookies into several fields; the handler sees them as one header.
      auto it = std::find_if(req.headers.begin(), req.headers.end(), [](const Header& h) { return h.name == "cookie"; });
      if (it == req.headers.end()) {
        req.headers.push_back({"cookie", std::move(v)});
      } else {
        it->value += "; ";
        it->value += v;
      }
    } else {
      req.headers.push_back({std::string(n), std::move(v)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = of(user);
    auto* st = self.find(frame->hd.stream_id);
    if (frame->hd.type == NGHTTP2_RST_STREAM && st && !st->response_done) self.count_reset();
    if (!st) return 0;
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (!st->refused && !acceptable_request(*st)) self.refuse(*st);
      if (st->refused) return 0;
      if (st->request.target.empty() && st->request.authority) st->request.target = *st->request.authority;
      self.cx_.tracker->request_seen();
      st->remote_closed = end_stream;
      if (end_stream) self.check_body_length(*st, true);
      if (st->refused) return 0;
      self.to_spawn_.push_back(self.streams_[frame->hd.stream_id]);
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

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto& self = of(user);
    auto* st = self.find(stream_id);
    if (st) {
      st->data_received += len;
      self.check_body_length(*st, false);
    }
    if (!st || st->discard || st->refused) {
      nghttp2_session_consume(session, stream_id, len);
      if (st) {
        st->discarded += len;
        self.reset_if_over_discard_limit(*st);
      }
      return 0;
    }
    st->inbox.append(reinterpret_cast<const char*>(data), len);
    st->wake.notify();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& self = of(user);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    auto& st = *it->second;
    st.closed = true;
    st.wake.notify();
    // Nobody will read the response: the handler stops at its next wait.
    if (st.cancel && !st.response_done) self.to_cancel_.push_back(st.cancel);
    self.streams_.erase(it);
    return 0;
  }

  void count_reset() {
    auto now = std::chrono::steady_clock::now();
    const auto& h2 = limits_.http2;
    const double regained = std::chrono::duration<double>(now - last_reset_refill_).count() * h2.resets_per_second;
    reset_tokens_ = std::min(h2.reset_burst, reset_tokens_ + regained);
    last_reset_refill_ = now;
    reset_tokens_ -= 1;
    if (reset_tokens_ >= 0 || goaway_sent_) return;
    goaway_sent_ = true;
    failed_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = of(user);
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) self.data_sent_ = true;
    if (frame->hd.type == NGHTTP2_GOAWAY) self.goaway_out_ = true;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      if (self.resets_.size() == kRememberedResets) self.resets_.pop_front();
      self.resets_.push_back(frame->hd.stream_id);
    }
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!end_stream || (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS)) return 0;
    if (auto* st = self.find(frame->hd.stream_id)) {
      st->response_done = true;
      self.reset_if_over_discard_limit(*st);
    }
    return 0;
  }

  // The response is complete while the client still sends a large body nobody will read, or
  // one that stopped coming.
  void reset_if_over_discard_limit(H2Stream& st) {
    const bool unwanted = st.discarded > limits_.http2.discard_bytes || st.body_stalled;
    if (st.response_done && !st.remote_closed && !st.reset_sent && unwanted) {
      st.reset_sent = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_NO_ERROR);
    }
  }

  Stream& stream_;
  ConnectionContext& cx_;
  const support::Limits& limits_;
  asio::any_io_executor ex_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> to_spawn_;
  std::deque<std::shared_ptr<H2Stream>> waiting_;
  std::vector<std::shared_ptr<H2Stream>> running_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> to_cancel_;
  double reset_tokens_ = limits_.http2.reset_burst;
  std::chrono::steady_clock::time_point last_reset_refill_;
  bool data_sent_ = false;
  Wakeup writer_wake_;
  Wakeup idle_wake_;
  bool dead_ = false;
  bool failed_ = false;
  bool peer_gone_ = false;
  bool goaway_sent_ = false;  // submitted to nghttp2
  bool goaway_out_ = false;   // written to the peer
  bool protocol_error_ = false;
  std::uint32_t failure_code_ = NGHTTP2_INTERNAL_ERROR;
  std::int32_t highest_opened_ = 0;
  std::deque<std::int32_t> resets_;  // the streams we reset last, oldest first
  bool reader_running_ = false;
  HandlerLimit limit_;
};

template <class Stream>
asio::awaitable<void> run_http2(Stream& stream, beast::flat_buffer& buffer, ConnectionContext& cx) {
  auto session = std::make_shared<Http2Session<Stream>>(stream, cx);
  co_await session->run(buffer);
}

template asio::awaitable<void> run_http2<tcp::socket>(tcp::socket&, beast::flat_buffer&, ConnectionContext&);
template asio::awaitable<void> run_http2<TlsStream>(TlsStream&, beast::flat_buffer&, ConnectionContext&);

}  // namespace korvel::net::detail
