// HTTP/1.1 on one stream: one request at a time, answered in arrival order. The body stays in
// the socket until the handler asks for it, so a handler's limit decides how much is read.
// Requests a client sends without waiting for the answers (pipelining) are served one after
// the other from the buffer, and their responses go out together in one write.
#include <algorithm>
#include <cstdint>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "net/connection.hpp"
#include "net/http1_response.hpp"
#include "net/request_text.hpp"

namespace korvel::net::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using Parser = http::request_parser<http::buffer_body>;

namespace {

// The buffer holds at most a head's worth of unparsed bytes, so trailers, which the parser only
// takes once the last of them has arrived, fill it and stop at the head's limit.
std::optional<unsigned> framing_refusal(const boost::system::error_code& ec) {
  if (ec == http::error::buffer_overflow || ec == http::error::header_limit) return 431;
  if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return 400;
  }
  return std::nullopt;
}

// The body of the request being served, read through the session's parser.
template <class Stream>
class Http1Body final : public BodySource {
 public:
  Http1Body(Stream& stream, beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  void end() { active_ = false; }

  // Set when the body broke HTTP/1.1 framing: the status the session answers instead of the
  // handler's response, which was built on a body that is not one.
  std::optional<unsigned> refusal() const { return refusal_; }

  asio::awaitable<std::string> read_all(std::size_t limit, BodyPace pace) override {
    if (!active_) throw BodyError("request is no longer being served");
    if (used_) throw BodyError("request body already read");
    used_ = true;
    if (auto length = parser_.content_length(); length && *length > limit) throw BodyTooLarge();
    std::string out;
    if (parser_.is_done()) co_return out;
    // A body of announced length is parsed straight into one buffer of that size, which is
    // opened up only a step ahead of what has arrived, so that a body announced large but sent
    // slowly does not take its whole size at once; one of unknown length (chunked) comes
    // through a chunk and grows the buffer.
    const auto length = parser_.content_length();
    constexpr std::size_t step = 256 * 1024;
    if (length) out.reserve(*length);
    std::size_t filled = 0;
    if (expect_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                                asio::as_tuple(use_awaitable));
      if (ec) throw BodyError(ec.message());
    }
    // The stall deadline restarts with every read; the total one runs from here.
    Deadline stall(lowest(stream_));
    Deadline total(lowest(stream_));
    if (pace.total.count() > 0) total.arm(pace.total);
    char chunk[16 * 1024];
    // The session reads heads a few KiB at a time; a large body is read in socket reads of up
    // to 64 KiB, and the buffer shrinks back once it is in.
    constexpr std::size_t body_read = 64 * 1024;
    struct ShrinkBack {
      beast::flat_buffer& buffer;
      std::size_t usual = buffer.capacity();
      ~ShrinkBack() {
        if (buffer.capacity() > usual) buffer.shrink_to_fit();
      }
    } shrink_back{buffer_};
    if (!length || *length > shrink_back.usual) buffer_.reserve(body_read);
    while (!parser_.is_done()) {
      if (length && out.size() == filled) out.resize(std::min<std::uint64_t>(*length, filled + step));
      char* into = length ? out.data() + filled : chunk;
      const std::size_t room = length ? out.size() - filled : sizeof chunk;
      if (room == 0) throw BodyError("request body longer than announced");
      parser_.get().body().data = into;
      parser_.get().body().size = room;
      boost::system::error_code ec;
      if (pace.stall.count() > 0) {
        // One socket read at a time, so that every byte that arrives counts as progress.
        stall.arm(pace.stall);
        std::tie(ec, std::ignore) =
            co_await http::async_read_some(stream_, buffer_, parser_, asio::as_tuple(use_awaitable));
      } else {
        std::tie(ec, std::ignore) = co_await http::async_read(stream_, buffer_, parser_, asio::as_tuple(use_awaitable));
      }
      if (ec == http::error::need_buffer) ec = {};
      if (stall.expired() || total.expired()) throw BodyStalled();
      if (ec) {
        refusal_ = framing_refusal(ec);
        throw BodyError(ec.message());
      }
      const std::size_t got = room - parser_.get().body().size;
      if (length) {
        filled += got;
        continue;
      }
      if (out.size() + got > limit) throw BodyTooLarge();
      out.append(chunk, got);
    }
    if (length) out.resize(filled);
    co_return out;
  }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool active_ = true;
  bool used_ = false;
  std::optional<unsigned> refusal_;
};

Request make_request(const Parser::value_type& head, const ConnectionContext& cx) {
  Request req;
  req.method = std::string(head.method_string());
  auto split = split_target(head.target());
  req.target = std::move(split.target);
  req.authority = std::move(split.authority);
  req.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  for (const auto& field : head) {
    req.headers.push_back({lower_ascii(field.name_string()), std::string(field.value())});
  }
  req.peer_ip = cx.peer_ip;
  req.tls = cx.tls;
  return req;
}

bool wants_continue(const Parser::value_type& head) {
  auto it = head.find(http::field::expect);
  return it != head.end() && beast::iequals(it->value(), "100-continue") && head.version() >= 11;
}

// Refuses a chunked body whose trailer holds a folded line, as a folded head is refused: the
// parser would join it into the field before. Called by the parser at each chunk header; at the
// last one (size 0) the whole trailer section is in the session's buffer, right after the
// line whose extensions the parser hands over.
struct TrailerCheck {
  const beast::flat_buffer& buffer;

  void operator()(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) const {
    if (size != 0) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data().data());
    const auto end = begin + buffer.size();
    const auto trailer = reinterpret_cast<std::uintptr_t>(extensions.data()) + extensions.size() + 2;
    if (trailer < begin || trailer > end) return;
    if (has_folded_line({reinterpret_cast<const char*>(trailer), end - trailer})) ec = http::error::bad_field;
  }
};

// What the connection does next; each step of the session names the one after it.
enum class Next { read_head, serve, settle, linger, close, done };

// What the steps of one connection share. The parser is the current request's: it lives from
// the wait for its head until the next wait, the linger or the close.
template <class Stream>
struct Http1Session {
  Http1Session(Stream& s, beast::flat_buffer& b, ConnectionContext& context)
      : stream(s),
        buffer(b),
        cx(context),
        tracker(*context.tracker),
        limits(*context.limits),
        deadline(lowest(s)),
        limit(tracker.executor, context.request_limit),
        trailer_check{b} {}

  Stream& stream;
  beast::flat_buffer& buffer;
  ConnectionContext& cx;
  Tracker& tracker;
  const support::Limits& limits;
  // One deadline for every phase of the connection, moved from phase to phase.
  Deadline deadline;
  HandlerLimit limit;
  ResponseQueue queue;
  TrailerCheck trailer_check;  // before the parser, which holds it
  std::optional<Parser> parser;
  bool first = true;        // the first head gets no keep-alive time to think in
  bool keep_alive = false;  // what the response queued last told the client
};

// Writes out what the queue holds, piece by piece, each under the stall deadline: a peer that
// takes no byte for that long is dropped instead of holding the responses in memory, and its
// connection reset so that the kernel does not go on holding the bytes it has not taken either.
template <class Stream>
asio::awaitable<boost::system::error_code> flush(Http1Session<Stream>& s) {
  boost::system::error_code ec;
  auto rest = s.queue.buffers();
  while (!ec && !rest.empty()) {
    s.deadline.arm(s.limits.deadlines.write_stall);
    std::size_t written = 0;
    std::tie(ec, written) = co_await s.stream.async_write_some(rest, asio::as_tuple(use_awaitable));
    while (!rest.empty() && (written > 0 || rest.front().size() == 0)) {
      auto take = std::min(written, rest.front().size());
      rest.front() += take;
      written -= take;
      if (rest.front().size() == 0) rest = rest.subspan(1);
    }
  }
  if (s.deadline.expired()) reset_connection(lowest(s.stream));
  s.deadline.disarm();
  s.queue.clear();
  co_return ec;
}

std::string_view buffered(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Reads until the buffer holds a whole request head, dropping the empty lines a client may send
// before a request line (RFC 9112 2.2). They count against the head's limit, as the head's
// deadline, already running, bounds the time they take; the head itself is bounded by the
// buffer's size. The head is read here rather than by the parser because its bytes say what the
// parser would refuse without saying why (another version) or read otherwise (a folded line).
template <class Stream>
asio::awaitable<boost::system::error_code> read_whole_head(Stream& stream, beast::flat_buffer& buffer,
                                                           std::size_t head_bytes) {
  std::size_t skipped = 0;
  bool started = false;      // a byte other than an empty line's has come
  std::size_t searched = 0;  // how far the head's end was looked for
  for (;;) {
    std::string_view have = buffered(buffer);
    if (!started) {
      std::size_t n = 0;
      while (have.substr(n).starts_with("\r\n")) n += 2;
      buffer.consume(n);
      skipped += n;
      have.remove_prefix(n);
      if (skipped > head_bytes) co_return http::make_error_code(http::error::header_limit);
      // A lone CR may still become an empty line.
      started = !have.empty() && have != "\r";
    }
    if (started) {
      if (have.find("\r\n\r\n", searched < 3 ? 0 : searched - 3) != std::string_view::npos) {
        co_return boost::system::error_code{};
      }
      searched = have.size();
    }
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return http::make_error_code(http::error::header_limit);
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(std::min<std::size_t>(4096, room)),
                                                     asio::as_tuple(use_awaitable));
    if (ec) co_return ec;
    buffer.commit(got);
  }
}

// Why a request head that parsed is still refused before a handler sees it, or nothing.
std::optional<unsigned> head_refusal(const Parser& parser, const support::Limits& limits) {
  const auto& head = parser.get();
  // Longer than any target the service routes; whatever reads it after us, or logs it, need not
  // hold it (RFC 9112 3).
  if (head.target().size() > limits.requests.target_bytes) return 414;
  // Two Host fields, or one that is no host[:port], leave open which origin is meant; a proxy in
  // front may have picked another than we would (RFC 9112 3.2).
  auto hosts = head.equal_range(http::field::host);
  if (hosts.first != hosts.second) {
    if (std::next(hosts.first) != hosts.second || !valid_host_field(hosts.first->value())) return 400;
  }
  if (head.count(http::field::transfer_encoding) > 0) {
    std::vector<std::string_view> values;
    for (auto [it, end] = head.equal_range(http::field::transfer_encoding); it != end; ++it)
      values.push_back(it->value());
    switch (transfer_coding(values)) {
      case TransferCoding::chunked:
        break;
      // A coding we cannot undo ahead of chunked: the body would reach the handler still coded.
      case TransferCoding::unsupported:
        return 501;
      // A transfer coding list that does not end in chunked leaves the body's length unknown;
      // reading it as empty would run the body as a further request.
      case TransferCoding::unframed:
        return 400;
    }
    if (!parser.chunked()) return 400;
  }
  return std::nullopt;
}

// Refuses what the client sent, after the responses it is still owed.
template <class Stream>
asio::awaitable<void> write_refusal(Http1Session<Stream>& s, unsigned status) {
  Response res;
  res.status = status;
  s.queue.push(std::move(res), {.head_request = false, .version = 11, .keep_alive = false});
  co_await flush(s);
}

// Waits for the next request head and reads it whole into the buffer. Waiting is the idle
// state: a graceful stop ends it.
template <class Stream>
asio::awaitable<boost::system::error_code> wait_for_head(Http1Session<Stream>& s) {
  s.tracker.on_stop = [&stream = s.stream] {
    boost::system::error_code ignored;
    lowest(stream).cancel(ignored);
  };
  s.tracker.set_idle(true);
  boost::system::error_code ec;
  if (s.buffer.size() == 0) {
    // Between requests the client may think; once it has begun a head it must finish it.
    s.deadline.arm(s.first ? s.limits.deadlines.head : s.limits.deadlines.keep_alive);
    std::size_t got = 0;
    std::tie(ec, got) = co_await s.stream.async_read_some(s.buffer.prepare(4096), asio::as_tuple(use_awaitable));
    s.buffer.commit(got);
  }
  s.first = false;
  if (!ec) {
    s.deadline.arm(s.limits.deadlines.head);
    // Checked here first: nearly every head is in the buffer whole, after one read.
    if (!holds_whole_head(buffered(s.buffer)) || *static_cast<const char*>(s.buffer.data().data()) == '\r') {
      ec = co_await read_whole_head(s.stream, s.buffer, s.limits.requests.head_bytes);
    }
  }
  s.deadline.disarm();
  s.tracker.set_idle(false);
  s.tracker.on_stop = nullptr;
  if (!ec) s.tracker.request_seen();
  co_return ec;
}

// Hands the whole head in the buffer to the parser, unless its bytes alone refuse it.
std::optional<unsigned> parse_head(Parser& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  const auto bytes = buffered(buffer);
  const RawHead raw = inspect_raw_head(bytes.substr(0, bytes.find("\r\n\r\n") + 4));
  if (raw.later_minor) static_cast<char*>(buffer.data().data())[*raw.later_minor] = '1';
  if (raw.refusal) return raw.refusal;
  buffer.consume(parser.put(buffer.data(), ec));
  return std::nullopt;
}

// Step: the next request head, into a fresh parser.
template <class Stream>
asio::awaitable<Next> read_head(Http1Session<Stream>& s) {
  s.parser.reset();
  if (s.tracker.stopping) {
    if (!s.queue.empty()) co_await flush(s);
    co_return Next::close;
  }
  // Responses wait for their write only while the next request is already here in full;
  // before the session waits for its peer, everything owed goes out.
  if (!s.queue.empty() && !holds_whole_head(buffered(s.buffer))) {
    if (co_await flush(s)) co_return Next::close;
    co_return Next::read_head;  // the stop may have come meanwhile
  }
  s.parser.emplace();
  s.parser->header_limit(s.limits.requests.head_bytes);
  s.parser->body_limit(boost::none);
  s.parser->on_chunk_header(s.trailer_check);
  boost::system::error_code ec = co_await wait_for_head(s);
  std::optional<unsigned> refusal;
  if (!ec) refusal = parse_head(*s.parser, s.buffer, ec);
  if (ec) {
    if (auto status = framing_refusal(ec)) {
      co_await write_refusal(s, *status);
    } else if (!s.queue.empty()) {
      co_await flush(s);
    }
    co_return Next::close;
  }
  if (!refusal) refusal = head_refusal(*s.parser, s.limits);
  if (refusal) {
    co_await write_refusal(s, *refusal);
    co_return Next::linger;
  }
  co_return Next::serve;
}

// HTTP/1.0 knows no Transfer-Encoding: whoever sent one may frame the next message otherwise
// than we read this one (RFC 9112 6.1), so nothing more is read after it. Asked before the
// body is read, whose trailers the parser adds to the head's fields.
bool client_keeps_alive(const Parser::value_type& head) {
  return head.keep_alive() && !(head.version() < 11 && head.count(http::field::transfer_encoding) > 0);
}

// Step: the handler answers the request the parser holds, and its response is queued.
template <class Stream>
asio::awaitable<Next> serve(Http1Session<Stream>& s) {
  // A client that reset the connection, before this request's turn came or as it came, gets no
  // answer: its handler would run for nobody. One that only stopped sending may still read.
  if (peer_end(lowest(s.stream)).reset) co_return Next::close;
  Parser& parser = *s.parser;
  const auto& head = parser.get();
  // A handler that reads a body waits for the client, which may wait for what it is owed.
  if (!parser.is_done() && !s.queue.empty()) {
    if (co_await flush(s)) co_return Next::close;
  }
  // A later HTTP/1 minor version is answered in the highest one we speak (RFC 9112 2.3).
  ResponseFraming framing{.head_request = head.method() == http::verb::head, .version = std::min(head.version(), 11u)};
  Request req = make_request(head, s.cx);
  auto body = std::make_shared<Http1Body<Stream>>(s.stream, s.buffer, parser, wants_continue(head));
  req.body = body;
  const bool client_keep_alive = client_keeps_alive(head);
  // A forced close cancels the handler; its response then goes nowhere. The time limit
  // cancels it too, and then its response is sent.
  asio::cancellation_signal handler_cancel;
  s.tracker.on_force = [&handler_cancel] { handler_cancel.emit(asio::cancellation_type::terminal); };
  const auto ticket = s.limit.start(req, handler_cancel);
  Response res = co_await asio::co_spawn(s.tracker.executor, call_handler(*s.cx.handler, req, s.tracker),
                                         asio::bind_cancellation_slot(handler_cancel.slot(), use_awaitable));
  s.limit.finish(ticket);
  s.tracker.on_force = nullptr;
  body->end();
  if (auto status = body->refusal()) {
    co_await write_refusal(s, *status);
    co_return Next::linger;
  }
  framing.keep_alive = client_keep_alive && parser.is_done() && !s.tracker.stopping;
  s.keep_alive = framing.keep_alive;
  s.queue.push(std::move(res), framing);
  co_return Next::settle;
}

// Step: whether what is queued goes out now, and whether the connection reads on. Up to a few
// responses' worth waits for the next request; a large one goes out at once. Past either
// pipeline cap, what waits is written before the next request is served.
template <class Stream>
asio::awaitable<Next> settle(Http1Session<Stream>& s) {
  const auto& caps = s.limits.http1;
  if (!s.keep_alive || s.queue.bytes() > caps.pipeline_bytes || s.queue.count() >= caps.pipeline_responses) {
    if (co_await flush(s)) co_return Next::close;
  }
  if (!s.parser->is_done()) co_return Next::linger;
  co_return s.keep_alive ? Next::read_head : Next::close;
}

// Over TLS, says close_notify before the connection closes (RFC 8446 6.1), and waits for the
// peer's as long as a TLS close may take. True when the peer has ended its side, by close_notify
// or by closing, so that nothing is left to linger for; anything else (the time is up, the peer
// still sends records) leaves the linger to drop what still comes.
template <class Stream>
asio::awaitable<bool> say_close_notify(Http1Session<Stream>& s) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(s.stream.get_executor(), s.limits.http1.tls_close);
    const auto ended = co_await (s.stream.async_shutdown(asio::as_tuple(use_awaitable)) ||
                                 timer.async_wait(asio::as_tuple(use_awaitable)));
    if (ended.index() != 0) co_return false;
    const auto [ec] = std::get<0>(ended);
    co_return !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  } else {
    co_return false;
  }
}

// Step: reads and drops what the client still sends after a response that left its body
// unread, so that the close does not reset the connection under the response: many clients
// read the answer only once they have written the whole body. It goes on while the client
// keeps sending, until a pause of `http1.linger_idle` or `http1.linger_total` in all, into a
// small scratch buffer. Meanwhile the connection waits for its peer with no request under way:
// idle to the listener, which may close it to make room, and a stop ends it. Over TLS the
// close_notify goes out first, since the sending side is shut under the TLS stream.
template <class Stream>
asio::awaitable<Next> linger_and_close(Http1Session<Stream>& s) {
  // A lingering connection holds no request: neither its parser, head and body reader nor
  // the buffer.
  s.parser.reset();
  tcp::socket& socket = lowest(s.stream);
  boost::system::error_code ec;
  s.buffer.clear();
  s.buffer.shrink_to_fit();
  s.tracker.on_stop = [&socket] {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  };
  s.tracker.set_idle(true);
  Deadline total(socket);
  total.arm(s.limits.http1.linger_total);
  bool peer_done = false;
  if (!s.tracker.stopping) peer_done = co_await say_close_notify(s);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!s.tracker.stopping && !peer_done && !total.expired()) {
    Deadline pause(socket);
    char sink[16 * 1024];
    for (;;) {
      pause.arm(s.limits.http1.linger_idle);
      auto [err, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
      if (err) break;
    }
  }
  s.tracker.on_stop = nullptr;
  socket.close(ec);
  co_return Next::done;
}

// Step: the close, after the TLS close_notify exchange where there is one.
template <class Stream>
asio::awaitable<Next> close_stream(Http1Session<Stream>& s) {
  s.parser.reset();
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(s.stream.get_executor(), s.limits.http1.tls_close);
    co_await (s.stream.async_shutdown(asio::as_tuple(use_awaitable)) ||
              timer.async_wait(asio::as_tuple(use_awaitable)));
  }
  lowest(s.stream).shutdown(tcp::socket::shutdown_send, ec);
  lowest(s.stream).close(ec);
  co_return Next::done;
}

}  // namespace

// Every step is awaited alone and hands back only what comes next, the session's state staying
// in `Http1Session` (see docs/ARCHITECTURE.md, "The co_await rule").
template <class Stream>
asio::awaitable<void> run_http1(Stream& stream, beast::flat_buffer& buffer, ConnectionContext& cx) {
  Http1Session<Stream> session(stream, buffer, cx);
  Next next = Next::read_head;
  while (next != Next::done) {
    switch (next) {
      case Next::read_head:
        next = co_await read_head(session);
        break;
      case Next::serve:
        next = co_await serve(session);
        break;
      case Next::settle:
        next = co_await settle(session);
        break;
      case Next::linger:
        next = co_await linger_and_close(session);
        break;
      case Next::close:
        next = co_await close_stream(session);
        break;
      case Next::done:
        break;
    }
  }
}

template asio::awaitable<void> run_http1<tcp::socket>(tcp::socket&, beast::flat_buffer&, ConnectionContext&);
template asio::awaitable<void> run_http1<TlsStream>(TlsStream&, beast::flat_buffer&, ConnectionContext&);

}  // namespace korvel::net::detail
