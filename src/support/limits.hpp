#pragma once
// Every bound the server sets on what its clients can make it hold or wait for: the deadlines
// of a connection's phases and of a request, the connection caps, the HTTP/1.1 and HTTP/2 caps,
// the service's permits, byte budgets, rates and body limits, the log's disk budget, and the
// lingers and drains of a close or a stop. main builds the record at start and hands it down:
// to the log writer (its disk budget), to `net::ServerOptions`, from which the listener and its
// sessions read, and to `api::AppState`, from which the handlers read. Nothing reads a bound
// from anywhere else.
//
// The figures written here are the production ones, and the only place they are written.
// Tests build records of their own; a test build of the program also lets its environment
// shorten some of them (see `process_limits`).
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "support/base64.hpp"

namespace korvel::support {

// The TLS files: the largest certificate or key file the listener reads at start, the longest
// base64 text in which the console's import may bring one (room for the base64 of a largest
// file), and the import's body around the two texts.
inline constexpr std::size_t tls_file_bytes = 1'000'000;
inline constexpr std::size_t tls_upload_text_bytes = 1'500'000;
inline constexpr std::size_t tls_import_body_bytes = tls_upload_text_bytes + 100'000;
static_assert(tls_upload_text_bytes >= base64_length(tls_file_bytes));

struct Limits {
  // How long a peer may take in each phase of a connection, and a request as a whole.
  struct Deadlines {
    std::chrono::milliseconds detect{30'000};       // the first bytes after accept (and after the handshake)
    std::chrono::milliseconds handshake{5'000};     // the TLS handshake, counted from accept
    std::chrono::milliseconds head{30'000};         // a whole request head from its first byte; also the small
                                                    // bodies that anyone may send (login, setup)
    std::chrono::milliseconds keep_alive{60'000};   // an idle HTTP/1.1 connection between requests
    std::chrono::milliseconds idle{60'000};         // an HTTP/2 connection without streams
    std::chrono::milliseconds write_stall{30'000};  // a write the peer takes no byte of; then a reset
    std::chrono::milliseconds body_stall{10'000};   // a bundle upload body that stops coming
    std::chrono::milliseconds request{60'000};      // a service handler's run, from its head; then 408
  };

  // What the listener holds at once.
  struct Connections {
    // Connections in all: 0 for the descriptor limit less a reserve (see `net::detail::connection_cap`).
    // At the cap the oldest connection without a complete request is closed for the new one,
    // else the one idle longest, else the oldest whose requests only wait for room (memory, a
    // permit), else the new one is refused.
    std::size_t held = 0;
    // Connections from one address. At the cap a new one takes the place of that address's
    // oldest connection without a request, or is refused. 127.0.0.1 and ::1 are not capped: a
    // reverse proxy on the same host connects from there, and every client behind it would share it.
    std::size_t per_source = 256;
    // TLS handshakes in progress; at the cap the oldest gives way to the new one. A handshake
    // past its ClientHello holds about 110 KB, so this many hold some 56 MB.
    std::size_t tls_handshakes = 512;
    // Connections taken from the backlog in one turn of the listener, before the connections
    // already served on its context get theirs.
    std::size_t accept_batch = 256;
  };

  // What one request may carry.
  struct Requests {
    std::size_t head_bytes = 64 * 1024;  // a request head (HTTP/1.1, 431 past it) or header list (HTTP/2)
    // A request target (HTTP/1.1) or `:path` (HTTP/2): well past any URI the service routes,
    // far below the head. Longer ones are 414 and the connection is closed.
    std::size_t target_bytes = 8 * 1024;
    std::size_t small_json_bytes = 16'384;                 // the JSON bodies of login, registration, account, users,
                                                           // settings, sync key and setup
    std::size_t tls_import_bytes = tls_import_body_bytes;  // the body of a TLS import
  };

  struct Http1 {
    // Answers to pipelined requests held back for one write: this many, or this many bytes
    // beyond the first.
    std::size_t pipeline_responses = 16;
    std::size_t pipeline_bytes = 64 * 1024;
    // After a response that left the body unread (a refused upload, a refused head), what the
    // client still sends is read and dropped before the close, so that a client that reads only
    // once it has sent its whole body finds the response rather than a reset: until the client
    // has sent nothing for `linger_idle`, and for `linger_total` at most.
    std::chrono::milliseconds linger_idle{2'000};
    std::chrono::milliseconds linger_total{30'000};
    std::chrono::milliseconds tls_close{2'000};  // the close_notify exchange
  };

  struct Http2 {
    std::uint32_t streams = 128;                   // streams open at once (SETTINGS_MAX_CONCURRENT_STREAMS)
    std::int32_t stream_window = 256 * 1024;       // body bytes received and not yet read, per stream
    std::int32_t connection_window = 1024 * 1024;  // and per connection
    // Handlers running at once for one connection (further streams wait) and for every HTTP/2
    // connection together (further streams are refused). A reset stream holds its place until
    // its handler has ended.
    std::size_t handlers_per_connection = 128;
    std::size_t handlers_in_total = 2048;
    // Response bytes the peer has not taken yet, per connection; past it no further handler starts.
    std::size_t response_bytes = 8 * 1024 * 1024;
    // A request body nobody reads is still taken and dropped after the response up to this
    // much, so that clients that treat an early reset as a failure still see the response;
    // past it the stream is reset.
    std::size_t discard_bytes = 16 * 1024 * 1024;
    // Streams the client may reset before their response is complete: a burst, then a few a
    // second. Past it GOAWAY and the connection ends.
    double reset_burst = 200;
    double resets_per_second = 20;
    // Streams the server reset, remembered so that frames the client sent before it saw the
    // reset are ignored as they must be (RFC 9113 5.1); beyond this many the oldest is forgotten.
    std::size_t remembered_resets = 1024;
    // How long the GOAWAY of a close the server decides may wait for the peer to take it.
    std::chrono::milliseconds goaway_write{1'000};
    // At the end of a connection, what the peer still sends is read and dropped for this long
    // and up to this much, so that the close does not reset our last frames.
    std::chrono::milliseconds close_linger{1'000};
    std::size_t close_linger_bytes = 1024 * 1024;
  };

  // The service's work at once.
  struct Permits {
    std::size_t login = 4;  // password hashes (19 MiB each) at once
    // A request that hashes with one (a login, a registration, a session's password change or
    // setting) and finds none free waits this long at most (then 503), in one of two lines: a
    // client whose password worked lately from its address for that account
    // (`LoginAttempts::logged_in_within`), or who holds a session, goes first, and the accounts
    // there take turns; the others follow in order of arrival. The wait is short against the
    // request deadline, and a permit handed straight to a waiter never idles.
    std::chrono::milliseconds login_wait{1'000};
    // Requests waiting in the other line, and of one account in the first, at most; past it
    // 503 at once.
    std::size_t login_waiting = 16;
    std::size_t sync = 2;  // bundle requests in progress; the others wait
  };

  // What all clients together, and one account, hold at once.
  struct Budgets {
    std::size_t body_bytes = 256 * 1024 * 1024;   // bundle upload bodies, announced size reserved up front
    std::size_t reply_bytes = 256 * 1024 * 1024;  // bundle replies, until their bytes are written
    // Of them, what one account's downloads hold or wait for at once (a larger reply holds the
    // share whole), so that its unread downloads queue behind its own and leave the rest of the
    // budget to everyone else; small replies (1/64 of the budget) take no share.
    std::size_t reply_share_bytes = 64 * 1024 * 1024;
    // Downloads of one account that hold or wait for a share, across its connections; past it
    // a download is refused at once (429), so that its connections go idle and give way when
    // descriptors run short.
    std::size_t replies_per_account = 8;
    // How long a download may wait for room; then 503 with Retry-After (these seconds).
    std::chrono::milliseconds reply_wait{15'000};
    std::size_t bodies_per_account = 2;  // bundle upload bodies in flight per account
    double sync_burst = 60;              // sync requests of one account at once (429 past it)
    double sync_per_second = 20;         // and then per second
  };

  // The login-attempt limiter. Each table below, when full, gives up the bucket that holds the
  // least (a full one first) for a newcomer.
  struct LoginAttempts {
    // Per address: an IPv4 address, or an IPv6 /64 (a site gets a /64 and every address in it).
    double burst = 12;                // attempts at once (429 past it)
    double seconds_per_attempt = 10;  // one regained every this many seconds
    std::size_t addresses = 10'000;   // the table's size
    // Per network, an IPv4 /24 or an IPv6 /56: four times the burst, refilled four times as fast.
    double network_burst = 48;
    double network_seconds_per_attempt = 2.5;
    std::size_t networks = 10'000;
    // Per IPv6 /48, one subscriber's 65,536 /64s: sixteen times.
    double site_burst = 192;
    double site_seconds_per_attempt = 0.625;
    std::size_t sites = 10'000;
    // An address (as above) and the account name it logged in with whose last successful
    // login is this recent wait in the first line for a login permit; this many pairs are
    // remembered, the success longest ago given up first, and a pair whose password then fails
    // is forgotten.
    std::chrono::seconds logged_in_within{86'400};
    std::size_t logged_in_pairs = 10'000;
    // Of them, one account's at most, its success longest ago given up first: one account's
    // many addresses cannot push the others' pairs out.
    std::size_t logged_in_pairs_per_account = 32;
    // Per account, the requests that may go to the first line: its remembered pairs and its
    // sessions together, so that one account's many addresses cannot keep the permits busy.
    // Past it they wait in the other line.
    double account_burst = 12;
    double account_seconds_per_attempt = 10;
    std::size_t accounts = 10'000;
  };

  // What the service's log may take of the disk, whoever makes it write.
  struct Log {
    // The service log files together, at most: a tenth of the file system holding the log
    // directory when that is less. A UTC day's request lines (and the lines below info, and the
    // HTTP and SQL layers' info lines) get a fourteenth of it (the files kept); past that share
    // they are dropped, while the service's own lines, warnings and errors are written, and the
    // oldest files are removed before the budget would be passed.
    std::uint64_t budget_bytes = 1024ull * 1024 * 1024;
    // The request path and method in the "http" line; longer ones are cut and marked
    // (`support::log_cut_mark`). No method this service routes comes near it.
    std::size_t path_bytes = 1024;
    std::size_t method_bytes = 32;
    // The request lines of one source (an IPv4 /24, an IPv6 /48) take at most one in this many
    // of the day's share's bytes, a sixteenth; past it the source's lines are dropped and
    // counted. Loopback addresses, where a proxy on the same host connects from, take from the
    // day's share only.
    std::size_t source_shares = 16;
    // Sources told apart in a day; the ones after them share one share.
    std::size_t sources = 10'000;
  };

  // How long what is still open may take at a stop.
  struct Stops {
    std::chrono::milliseconds https_grace{20'000};    // HTTPS connections at a stop of the service
    std::chrono::milliseconds setup_handover{3'000};  // setup connections after the first administrator exists
  };

  Deadlines deadlines;
  Connections connections;
  Requests requests;
  Http1 http1;
  Http2 http2;
  Permits permits;
  Budgets budgets;
  LoginAttempts login_attempts;
  Log log;
  Stops stops;
};

// The limits this process serves with: the production figures. A test build (KORVEL_TEST_HOOKS)
// takes shorter ones from the environment variables the end-to-end suites set.
Limits process_limits();

}  // namespace korvel::support
