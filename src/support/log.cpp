/*
 * Keeps the process logger behind one atomic pointer and sends every logging call through it: each
 * call loads the pointer once, asks the logger's filter, and only then passes the fields on as a
 * span. Two helpers shape line text: one cuts client text at a UTF-8 boundary, the other turns a
 * caught exception into text without throwing.
 */
#include "support/log.hpp"

#include <atomic>

namespace korvel::support {
namespace {

// The one logger of the process, never replaced once set.
std::atomic<Logger*> installed{nullptr};

}  // namespace

bool install_logger(Logger* logger) noexcept {
  Logger* expected = nullptr;
  // Succeeds only while the pointer is still null. Acquire-release pairs with the acquire loads
  // below, so a caller that sees the pointer also sees the logger it points to.
  return installed.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

void log_event(LogLevel level, std::string_view target, std::string_view message, LogFields fields) noexcept {
  Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) return;
  logger->write(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}

void log_request(std::string_view target, std::string_view message, std::string_view source,
                 LogFields fields) noexcept {
  Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(LogLevel::info, target)) return;
  logger->write_request(source, LogLevel::info, target, message,
                        std::span<const LogField>(fields.begin(), fields.size()));
}

std::string_view bounded_log_text(std::string_view text, std::size_t max_bytes, std::string& storage) {
  if (text.size() <= max_bytes) return text;
  // A UTF-8 sequence is at most four bytes: back off over up to three continuation bytes.
  std::size_t end = max_bytes;
  // Example: max_bytes 5 over abcd followed by the bytes C3 A9: text[5] is a continuation byte, so
  // end moves back to 4, the lead byte, and only abcd is kept.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = max_bytes;  // not UTF-8 there anyway
  storage.assign(text.substr(0, end));
  storage += log_cut_mark;
  return storage;
}

std::string exception_text(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Copying what() into the returned string can throw; that case falls through to the fixed
    // text, so the function keeps its noexcept.
    try {
      return e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace korvel::support
