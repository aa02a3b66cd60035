// The HTTP/2 session fed arbitrary frames behind the client preface: nghttp2 and the session's
// own header rules, body windows and readers, resets, the reset limit, trailers and GOAWAY.
// Whatever the server answers opens with its SETTINGS frame.
#include "connection_driver.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvel::fuzz::set_up_connection_fuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data), size);
  std::string answer = korvel::fuzz::serve_input(input);
  // A frame header: 24-bit length, type 4 (SETTINGS), no flags, stream 0.
  if (!answer.empty() && (answer.size() < 9 || answer[3] != 4 || answer[4] != 0)) std::abort();
  return 0;
}
