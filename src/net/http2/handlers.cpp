// The handler queue: arrivals, the bounds on starting, the places held, the cancellations.
#include "net/http2/handlers.hpp"

#include <algorithm>
#include <utility>

namespace korvel::net::detail {

std::atomic<std::size_t>& HandlerQueue::handlers_in_total() {
  static std::atomic<std::size_t> count{0};
  return count;
}

HandlerQueue::HandlerQueue(const support::Limits::Http2& limits, std::atomic<std::size_t>& in_total)
    : limits_(limits), in_total_(in_total) {}

void HandlerQueue::arrived(std::shared_ptr<H2Stream> st) { arrived_.push_back(std::move(st)); }

void HandlerQueue::closed(const H2Stream& st) {
  // Nobody will read the response: the handler stops at its next wait.
  if (st.cancel && !st.response_done) to_cancel_.push_back(st.cancel);
}

void HandlerQueue::read_done() {
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals;
  signals.swap(to_cancel_);
  for (auto& signal : signals) signal->emit(boost::asio::cancellation_type::terminal);
  for (auto& st : arrived_) waiting_.push_back(st);
  arrived_.clear();
}

// A stream reset while it waited never runs.
HandlerQueue::Turn HandlerQueue::next(const StreamTable& streams) {
  while (!waiting_.empty()) {
    auto st = waiting_.front();
    if (st->closed) {
      waiting_.pop_front();
      continue;
    }
    if (running_.size() >= limits_.handlers_per_connection || streams.held_response_bytes() > limits_.response_bytes) {
      return {};
    }
    waiting_.pop_front();
    if (in_total_.fetch_add(1) >= limits_.handlers_in_total) {
      in_total_.fetch_sub(1);
      return {std::move(st), true};
    }
    st->counted = true;
    running_.push_back(st);
    return {std::move(st), false};
  }
  return {};
}

void HandlerQueue::finished(const std::shared_ptr<H2Stream>& st) {
  if (st->counted) in_total_.fetch_sub(1);
  st->counted = false;
  std::erase(running_, st);
}

void HandlerQueue::cancel_running() {
  // A snapshot: a cancelled handler may finish, and leave `running_`, before this loop ends.
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals;
  for (auto& st : running_) {
    if (st->cancel) signals.push_back(st->cancel);
  }
  for (auto& signal : signals) signal->emit(boost::asio::cancellation_type::terminal);
}

}  // namespace korvel::net::detail
