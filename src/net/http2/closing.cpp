// The closing state's transitions; the GOAWAY code of a session that failed.
#include "net/http2/closing.hpp"

namespace korvel::net::detail {

void SessionClosing::peer_failed(long rv) {
  if (rv == NGHTTP2_ERR_FLOODED) {
    failure_code_ = NGHTTP2_ENHANCE_YOUR_CALM;
  } else if (rv == NGHTTP2_ERR_NOMEM || rv == NGHTTP2_ERR_CALLBACK_FAILURE) {
    failure_code_ = protocol_error_ ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_INTERNAL_ERROR;
  } else {
    failure_code_ = NGHTTP2_PROTOCOL_ERROR;
  }
  fail();
}

void SessionClosing::server_failed() {
  // The first failure says why; a later one of ours does not overwrite it.
  if (phase_ == Phase::serving) failure_code_ = NGHTTP2_INTERNAL_ERROR;
  fail();
}

bool SessionClosing::calm_down() {
  if (goaway_submitted_) return false;
  goaway_submitted_ = true;
  fail();
  return true;
}

bool SessionClosing::go_away() {
  if (over() || goaway_submitted_) return false;
  goaway_submitted_ = true;
  return true;
}

bool SessionClosing::claim_goaway() {
  if (goaway_out_) return false;
  goaway_out_ = true;
  return true;
}

}  // namespace korvel::net::detail
