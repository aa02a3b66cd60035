// A connection fed arbitrary bytes, as the server meets them after accept: the protocol
// detection, then (for anything but the HTTP/2 preface) the HTTP/1.1 request reader with its
// head and trailer limits, body framing, 100-continue, pipelining and the close after an unread
// body. Whatever the server answers to bytes that do not open with the preface's request line
// is an HTTP/1.x response.
#include "connection_driver.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvel::fuzz::set_up_connection_fuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string answer = korvel::fuzz::serve_input(input);
  constexpr std::string_view preface_line = "PRI * HTTP/2.0\r\n";
  if (!answer.empty() && !input.starts_with(preface_line) && !answer.starts_with("HTTP/1.1 ") &&
      !answer.starts_with("HTTP/1.0 "))
    std::abort();
  return 0;
}
