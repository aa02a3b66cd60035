// The HTTP/2 session's closing state: what each event on the way to the end does to the
// questions the reader, the writer and the handlers ask, alone and in the orders a session meets.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "net/http2/closing.hpp"

namespace korvel::net::detail {
namespace {

// One step per SessionClosing call. The three peer_failed steps differ only in the nghttp2 error
// code passed.
enum class Step {
  peer_broke_protocol,
  peer_failed_callback,  // our callback failed the read
  peer_failed_flood,
  peer_failed_frame,  // any other error of nghttp2's read
  server_failed,
  calm_down,
  go_away,
  goaway_went_out,
  claim_goaway,
  peer_left,
  end,
};

// What every question answers after the steps; the return values of the steps that answer.
struct Seen {
  SessionClosing::Phase phase;
  bool reads_frames;
  bool starts_handlers;
  bool goaway_submitted;
  bool goaway_said;
  // failure_code() is INTERNAL_ERROR on a fresh session, as the first case shows, until a failure
  // sets another code.
  std::uint32_t code;
  std::vector<bool> answers;  // of calm_down, go_away, claim_goaway, in order

  // Defaulted equality compares a whole case at once, answers included, in a single EXPECT_EQ.
  bool operator==(const Seen&) const = default;
};

// Each run starts from a fresh SessionClosing. Only calm_down, go_away and claim_goaway return a
// value, and those values are kept in call order.
Seen run(std::initializer_list<Step> steps) {
  SessionClosing closing;
  std::vector<bool> answers;
  for (const Step step : steps) {
    switch (step) {
      case Step::peer_broke_protocol:
        closing.peer_broke_protocol();
        break;
      case Step::peer_failed_callback:
        closing.peer_failed(NGHTTP2_ERR_CALLBACK_FAILURE);
        break;
      case Step::peer_failed_flood:
        closing.peer_failed(NGHTTP2_ERR_FLOODED);
        break;
      case Step::peer_failed_frame:
        closing.peer_failed(NGHTTP2_ERR_BAD_CLIENT_MAGIC);
        break;
      case Step::server_failed:
        closing.server_failed();
        break;
      case Step::calm_down:
        answers.push_back(closing.calm_down());
        break;
      case Step::go_away:
        answers.push_back(closing.go_away());
        break;
      case Step::goaway_went_out:
        closing.goaway_went_out();
        break;
      case Step::claim_goaway:
        answers.push_back(closing.claim_goaway());
        break;
      case Step::peer_left:
        closing.peer_left();
        break;
      case Step::end:
        closing.end();
        break;
    }
  }
  // In every case over() and failed() must agree with phase().
  EXPECT_EQ(closing.over(), closing.phase() == SessionClosing::Phase::over);
  EXPECT_EQ(closing.failed(), closing.phase() == SessionClosing::Phase::failed);
  return {closing.phase(),
          closing.reads_frames(),
          closing.starts_handlers(),
          closing.goaway_submitted(),
          closing.goaway_said(),
          closing.failure_code(),
          answers};
}

// Phase prints as its integer value. Bools print as 0 or 1, so a mismatch shows every field.
std::string show(const Seen& s) {
  std::string text = "phase " + std::to_string(static_cast<int>(s.phase)) + " reads " + std::to_string(s.reads_frames) +
                     " starts " + std::to_string(s.starts_handlers) + " submitted " +
                     std::to_string(s.goaway_submitted) + " said " + std::to_string(s.goaway_said) + " code " +
                     std::to_string(s.code) + " answers";
  for (bool a : s.answers) text += a ? " 1" : " 0";
  return text;
}

// The cases fix these rules. go_away submits GOAWAY once and keeps serving. calm_down submits once
// and fails the session, but after a stop's GOAWAY it submits none and serves on. claim_goaway
// answers true once and marks GOAWAY said without submitting it, and a GOAWAY nghttp2 framed
// itself uses up that claim.
TEST(NetHttp2Closing, EachPathToTheEnd) {
  using P = SessionClosing::Phase;
  using S = Step;
  // The three codes failure_code may end on: INTERNAL_ERROR for our own failures, PROTOCOL_ERROR
  // for a refused frame or a stream the peer broke, ENHANCE_YOUR_CALM for a flood.
  constexpr std::uint32_t internal = NGHTTP2_INTERNAL_ERROR;
  constexpr std::uint32_t protocol = NGHTTP2_PROTOCOL_ERROR;
  constexpr std::uint32_t calm = NGHTTP2_ENHANCE_YOUR_CALM;
  // A failed session stops reading frames, yet starts_handlers still answers true. A gone peer
  // keeps reading what was read but starts no handlers.
  struct Case {
    const char* what;
    std::initializer_list<Step> steps;
    Seen seen;
  } cases[] = {
      {"a new session serves", {}, {P::serving, true, true, false, false, internal, {}}},
      {"a stop submits GOAWAY once and serves on",
       {S::go_away, S::go_away},
       {P::serving, true, true, true, true, internal, {true, false}}},
      {"no GOAWAY is submitted once the connection is over",
       {S::end, S::go_away},
       {P::over, false, false, false, false, internal, {false}}},
      {"a reset flood submits its GOAWAY once and fails",
       {S::calm_down, S::calm_down},
       {P::failed, false, true, true, true, internal, {true, false}}},
      {"a reset flood after a stop's GOAWAY submits none and serves on",
       {S::go_away, S::calm_down},
       {P::serving, true, true, true, true, internal, {true, false}}},
      {"a GOAWAY nghttp2 framed is said but was not submitted, and the writer writes none",
       {S::goaway_went_out, S::claim_goaway},
       {P::serving, true, true, false, true, internal, {false}}},
      {"the writer's GOAWAY goes out once",
       {S::claim_goaway, S::claim_goaway},
       {P::serving, true, true, false, true, internal, {true, false}}},
      {"after the writer's GOAWAY a stop still submits one",
       {S::claim_goaway, S::go_away},
       {P::serving, true, true, true, true, internal, {true, true}}},
      {"a frame nghttp2 refuses is a protocol error",
       {S::peer_failed_frame},
       {P::failed, false, true, false, false, protocol, {}}},
      {"a flood nghttp2 sees is ENHANCE_YOUR_CALM",
       {S::peer_failed_flood},
       {P::failed, false, true, false, false, calm, {}}},
      {"a callback's failure is ours unless the peer broke the protocol",
       {S::peer_failed_callback},
       {P::failed, false, true, false, false, internal, {}}},
      {"a stream the peer may not open makes the callback's failure a protocol error",
       {S::peer_broke_protocol, S::peer_failed_callback},
       {P::failed, false, true, false, false, protocol, {}}},
      {"a server failure after the peer's keeps the peer's code",
       {S::peer_failed_frame, S::server_failed},
       {P::failed, false, true, false, false, protocol, {}}},
      {"the peer's failure after the server's says why",
       {S::server_failed, S::peer_failed_flood},
       {P::failed, false, true, false, false, calm, {}}},
      {"a gone peer stops the handlers, not the reading of what was read",
       {S::peer_left},
       {P::serving, true, false, false, false, internal, {}}},
      {"over is the last phase",
       {S::server_failed, S::end, S::server_failed, S::peer_failed_frame},
       {P::over, false, false, false, false, protocol, {}}},
      {"over without a failure", {S::peer_left, S::end}, {P::over, false, false, false, false, internal, {}}},
  };
  // The peer's code wins whichever comes first, its failure or the server's. end fixes the phase
  // at over, though a later peer failure still sets the code, as the "over is the last phase" case
  // ends on PROTOCOL_ERROR.
  for (const auto& c : cases) {
    const Seen seen = run(c.steps);
    EXPECT_EQ(seen, c.seen) << c.what << ": " << show(seen);
  }
}

}  // namespace
}  // namespace korvel::net::detail
