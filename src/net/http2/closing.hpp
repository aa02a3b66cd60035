#pragma once
// How far an HTTP/2 session is on its way to its end. The reader, the writer, the handlers and
// nghttp2's callbacks each ask whether they may go on, and each of them may be the one that
// learns the session must end: one value holds what they learnt, and names the questions they
// ask, so that no site combines the facts its own way. Internal to the net module.
//
// The session serves until it fails (it cannot go on: what the peer still sends is dropped,
// and the writer ends the connection with a GOAWAY saying why) or is over (no stream gets a
// further byte, nothing more is framed); over is the last phase, whatever came before.
// Beside the phase, and independent of it and of each other: whether the peer has gone
// (the reader saw the connection end), whether the session submitted a GOAWAY to nghttp2 of
// its own accord (a stop, a reset flood), and whether a GOAWAY went out to the peer (framed by
// nghttp2 or written past it): a GOAWAY may be submitted and not written yet, or written
// without having been submitted so.
#include <nghttp2/nghttp2.h>

#include <cstdint>

namespace korvel::net::detail {

class SessionClosing {
 public:
  enum class Phase : std::uint8_t { serving, failed, over };

  // ---- what happened
  // nghttp2 gave up on the peer's bytes, with this result; the GOAWAY says why.
  void peer_failed(long rv);
  // A call of the server's own failed.
  void server_failed();
  // The peer opened a stream it may no longer open; the failure its read then ends with is
  // a protocol error.
  void peer_broke_protocol() { protocol_error_ = true; }
  // The peer reset streams faster than allowed: true when the session is to submit its GOAWAY
  // (ENHANCE_YOUR_CALM) now, which is once; the session fails either way.
  bool calm_down();
  // The server ends the connection gracefully: true when the GOAWAY (NO_ERROR) is to be
  // submitted now, which is once, and never once the session is over.
  bool go_away();
  // nghttp2 framed a GOAWAY for the peer.
  void goaway_went_out() { goaway_out_ = true; }
  // The writer is about to write a GOAWAY past nghttp2: true when none went out before, and
  // then this one counts as out.
  bool claim_goaway();
  void peer_left() { peer_gone_ = true; }
  // The connection is over: no stream gets further bytes.
  void end() { phase_ = Phase::over; }

  // ---- what may go on
  Phase phase() const { return phase_; }
  bool over() const { return phase_ == Phase::over; }
  // The writer's question once it has nothing left to send: end with a GOAWAY of this code.
  bool failed() const { return phase_ == Phase::failed; }
  std::uint32_t failure_code() const { return failure_code_; }
  // Whether what the peer sends is still fed to nghttp2.
  bool reads_frames() const { return phase_ == Phase::serving; }
  // Whether a handler may start: not once the connection is over or the peer has gone, since
  // nobody would get its answer.
  bool starts_handlers() const { return phase_ != Phase::over && !peer_gone_; }
  bool peer_gone() const { return peer_gone_; }
  bool goaway_submitted() const { return goaway_submitted_; }
  // After a GOAWAY of ours, submitted or out, a HEADERS above the stream it names is ignored.
  bool goaway_said() const { return goaway_submitted_ || goaway_out_; }

 private:
  void fail() {
    if (phase_ == Phase::serving) phase_ = Phase::failed;
  }

  Phase phase_ = Phase::serving;
  bool peer_gone_ = false;
  bool goaway_submitted_ = false;
  bool goaway_out_ = false;
  bool protocol_error_ = false;
  std::uint32_t failure_code_ = NGHTTP2_INTERNAL_ERROR;
};

}  // namespace korvel::net::detail
