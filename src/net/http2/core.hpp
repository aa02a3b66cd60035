#pragma once
// The HTTP/2 session apart from its socket. nghttp2 is used as a pure state machine: the read
// loop feeds it the bytes read, the write loop drains what it wants to send (http2/session.cpp
// holds both, the only I/O of a session); its callbacks only record per-stream state. Each
// request stream runs its handler in a coroutine of its own on the connection's executor.
//
// The rooms of the session: the stream table and the body inbox (http2/streams), the request
// header rules (http2/headers), the closing state (http2/closing), the reset budget and the
// memory of our resets (http2/resets), the handler queue and its bounds (http2/handlers), what
// received frames do (http2/receive.cpp), the response submission (http2/response), and
// set-up, the byte interface, the checked calls and the handlers' coroutines (http2/core.cpp).
// Internal to the net module.
//
// Lifetimes: a stream's state is shared by the table and by the coroutines that use it. The
// handler's cancellation signal is kept apart from the stream state: the coroutine machinery
// still reads it after the handler's own frame is gone, so it is released only once that has
// unwound.
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.hpp"
#include "net/http2/closing.hpp"
#include "net/http2/handlers.hpp"
#include "net/http2/resets.hpp"
#include "net/http2/response.hpp"
#include "net/http2/streams.hpp"

namespace korvel::net::detail {

class Http2Core : public std::enable_shared_from_this<Http2Core> {
  friend class Http2Body;

 public:
  explicit Http2Core(ConnectionContext& cx);
  virtual ~Http2Core();
  Http2Core(const Http2Core&) = delete;
  Http2Core& operator=(const Http2Core&) = delete;

 protected:
  // Whose fault a failed nghttp2 call is: what the peer sent, or the server's own call.
  enum class Blame { peer, server };

  // ---- set-up, bytes in and out, the checked calls (http2/core.cpp)
  bool start();
  void feed(const std::uint8_t* data, std::size_t size);
  // Appends the frames nghttp2 wants to send until it has none or `out` holds `limit` bytes;
  // false when nghttp2 failed and the session cannot go on.
  bool drain(OutBatch& out, std::size_t limit);
  bool wants_io() const;
  std::uint32_t last_processed_stream() const;
  // Every nghttp2 call's result goes through here: a failure (`rv` < 0) is logged with
  // nghttp2's text and what was being done, and ends the session (false).
  bool checked(long rv, std::string_view doing, Blame blame = Blame::server);
  void submit_reset(std::int32_t stream_id, std::uint32_t code);
  void submit_goaway(std::uint32_t code);
  // Hands received body bytes back to the flow-control windows.
  void give_back(std::int32_t stream_id, std::size_t n);

  // ---- handlers (http2/core.cpp)
  void start_waiting();
  void spawn_handler(const std::shared_ptr<H2Stream>& st);
  boost::asio::awaitable<void> serve_stream(std::shared_ptr<Http2Core> self, std::shared_ptr<H2Stream> st);
  // Whether the kernel already knows that the peer has closed or reset the connection.
  bool peer_has_left() const;
  void cancel_handlers();
  void end_streams();
  void begin_goaway();

  // ---- the body inbox's reader (http2/streams.cpp)
  boost::asio::awaitable<std::string> read_body(H2Stream& st, std::size_t limit, BodyPace pace);

  // ---- responses (http2/response.cpp)
  void respond(H2Stream& st, Response res);
  static ssize_t read_response(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source*, void* user);
  static int send_response_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                                nghttp2_data_source*, void* user);

  // ---- frames received (http2/receive.cpp)
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  void refuse(H2Stream& st);
  void check_body_length(H2Stream& st, bool ended);
  void count_reset();
  void reset_if_over_discard_limit(H2Stream& st);

  static Http2Core& of(void* user_data) { return *static_cast<Http2Core*>(user_data); }

  ConnectionContext& cx_;
  const support::Limits& limits_;  // the server's, alive as long as its connections
  boost::asio::any_io_executor ex_;
  nghttp2_session* session_ = nullptr;
  StreamTable streams_;
  HandlerQueue handlers_;
  ResetLedger resets_;
  SessionClosing closing_;
  OutBatch* batch_ = nullptr;  // what `drain` fills, while it runs
  std::size_t batch_limit_ = 0;
  bool data_sent_ = false;
  Wakeup writer_wake_;
  Wakeup idle_wake_;
  std::int32_t highest_opened_ = 0;
  bool reader_running_ = false;
  HandlerLimit limit_;
};

// The body source of one request stream; it reads only while the handler that got it runs.
class Http2Body final : public BodySource {
 public:
  Http2Body(std::shared_ptr<Http2Core> session, std::shared_ptr<H2Stream> st);
  void end() { active_ = false; }
  boost::asio::awaitable<std::string> read_all(std::size_t limit, BodyPace pace) override;

 private:
  std::shared_ptr<Http2Core> session_;
  std::shared_ptr<H2Stream> st_;
  bool active_ = true;
};

}  // namespace korvel::net::detail
