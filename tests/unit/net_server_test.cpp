// The server over real loopback sockets, driven by curl, node and raw bytes.
#include <gtest/gtest.h>

#include <fstream>

#include "net_test_server.hpp"

namespace korvel::net::testing {
namespace {

// Probes for a usable ::1 by opening an IPv6 acceptor and binding port 0, using error codes rather
// than exceptions. It returns false if either step fails, so IPv6 rows can be skipped.
bool has_ipv6_loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(asio::ip::tcp::v6(), ec);
  // Binding is tried only after a successful open, so the error from open is the one returned.
  if (!ec) a.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

ServerOptions tls_options() {
  ServerOptions o;
  const auto& files = TlsFiles::get();
  o.tls = make_tls_config(read_file(files.cert), read_file(files.key));
  return o;
}

// Writes the script to one fixed file in the TLS files' directory, replacing any earlier script,
// then runs it with stderr merged into the output the tests compare.
std::string node(const std::string& script) {
  // The temporary stream is flushed and closed at the end of this statement, before node reads the
  // file.
  std::ofstream(TlsFiles::get().dir + "/script.mjs") << script;
  return shell("node " + TlsFiles::get().dir + "/script.mjs 2>&1").out;
}

// The echo handler replies in lines such as "method=GET" and "peer=...", and request fields as
// "h:<lowercased name>=<value>", so "X-Thing: A b" must come back as "h:x-thing=A b".
TEST(NetServer, ServesEachProtocolWithPeerAndFlags) {
  struct Case {
    const char* name;
    const char* ip;
    bool tls;
    const char* curl_flags;
    const char* http2;
  } cases[] = {
      {"http/1.1 plain v4", "127.0.0.1", false, "--http1.1", "0"},
      {"h2 prior knowledge v4", "127.0.0.1", false, "--http2-prior-knowledge", "1"},
      {"http/1.1 plain v6", "::1", false, "--http1.1", "0"},
      {"h2 prior knowledge v6", "::1", false, "--http2-prior-knowledge", "1"},
      {"tls alpn http/1.1", "127.0.0.1", true, "-k --http1.1", "0"},
      {"tls alpn h2", "127.0.0.1", true, "-k --http2", "1"},
  };
  bool v6 = has_ipv6_loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows for ::1 are skipped when the loopback probe failed.
    if (std::string(c.ip) == "::1" && !v6) continue;
    App app;
    TestServer server(app, c.tls ? tls_options() : ServerOptions{}, c.ip);
    // The URL is wrapped in single quotes so the shell does not treat "&" in the query as a
    // command separator.
    auto reply = shell(std::string("curl -sS --max-time 30 ") + c.curl_flags + " -H 'X-Thing: A b' -H 'Cookie: a=1' '" +
                       server.url("/echo?x=1&y", c.tls) + "'");
    ASSERT_EQ(reply.exit, 0) << reply.out;
    EXPECT_NE(reply.out.find("method=GET\n"), std::string::npos) << reply.out;
    EXPECT_NE(reply.out.find("target=/echo?x=1&y\n"), std::string::npos) << reply.out;
    // curl connects from the same loopback address the server listens on, so the reported peer
    // equals c.ip.
    EXPECT_NE(reply.out.find(std::string("peer=") + c.ip + "\n"), std::string::npos) << reply.out;
    EXPECT_NE(reply.out.find(std::string("http2=") + c.http2 + "\n"), std::string::npos) << reply.out;
    EXPECT_NE(reply.out.find(std::string("tls=") + (c.tls ? "1" : "0") + "\n"), std::string::npos) << reply.out;
    EXPECT_NE(reply.out.find("h:x-thing=A b\n"), std::string::npos) << reply.out;
    EXPECT_NE(reply.out.find("h:cookie=a=1\n"), std::string::npos) << reply.out;
  }
}

// All three requests are sent in one write. The last uses absolute form and Connection: close, so
// the server ends the connection after the third answer.
TEST(NetServer, Http1PipelinedRequestsAnsweredInOrderOnOneConnection) {
  App app;
  TestServer server(app);
  auto out = raw_exchange("127.0.0.1", server.port(),
                          "GET /echo?n=1 HTTP/1.1\r\nHost: a\r\n\r\n"
                          "GET /echo?n=2 HTTP/1.1\r\nHost: a\r\n\r\n"
                          "GET http://example.com:81/echo?n=3 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  auto first = out.find("target=/echo?n=1");
  auto second = out.find("target=/echo?n=2");
  auto third = out.find("target=/echo?n=3");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // The absolute-form target is reported in origin form, with its authority on a separate line.
  EXPECT_NE(out.find("authority=example.com:81\n"), std::string::npos) << out;
}

// Each body holds a complete request that the /noread handler never reads. The test expects
// exactly one response, Connection: close, and only "/noread" in app.seen, so the body bytes were
// not taken as a second request.
TEST(NetServer, Http1UnreadBodyIsNeverParsedAsARequest) {
  const std::string smuggled = "GET /evil HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"content-length", "POST /noread HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(smuggled.size()) +
                             "\r\n\r\n" + smuggled},
      {"chunked", "POST /noread HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      [&] {
                        char size[16];
                        // The chunk size is hex: the hidden request is 31 bytes, so the size line
                        // is "1f".
                        std::snprintf(size, sizeof size, "%zx", smuggled.size());
                        return std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
                      }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    TestServer server(app);
    auto out = raw_exchange("127.0.0.1", server.port(), c.request);
    std::size_t responses = 0;
    // Counts status lines, starting each search one byte past the previous hit.
    for (auto pos = out.find("HTTP/1.1 "); pos != std::string::npos; pos = out.find("HTTP/1.1 ", pos + 1)) ++responses;
    EXPECT_EQ(responses, 1u) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
    // app.seen is read under app.mutex, the lock the App provides alongside it.
    std::lock_guard lock(app.mutex);
    EXPECT_EQ(app.seen, std::vector<std::string>{"/noread"});
  }
}

// Over HTTP/1.1 the reply must announce Content-Length 10 yet end with the blank line that closes
// the head, so no body bytes follow. Over h2 the node client must see the same length and zero
// data bytes.
TEST(NetServer, HeadRepliesCarryLengthButNoBody) {
  App app;
  TestServer server(app);
  auto out = raw_exchange("127.0.0.1", server.port(), "HEAD /head HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Content-Length: 10\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n") << out;

  auto h2 = node(
      "import http2 from 'node:http2';\n"
      "const s = http2.connect('" +
      server.url("") +
      "');\n"
      "const r = s.request({':method': 'HEAD', ':path': '/head'});\n"
      "let n = 0; let len;\n"
      "r.on('response', h => { len = h['content-length']; });\n"
      "r.on('data', d => { n += d.length; });\n"
      "r.on('end', () => { console.log(`len=${len} data=${n}`); s.close(); });\n"
      "r.end();\n");
  EXPECT_EQ(h2, "len=10 data=0\n");
}

// The upload is a 4096-byte block written 1024 times, 4194304 bytes in all. Limits of 8388608 and
// exactly 4194304 must pass, showing the limit is inclusive. 4194303, one byte short, and 1048576
// must get "too large", with and without chunked framing.
TEST(NetServer, BodiesAreReadWithinTheHandlersLimit) {
  const auto& files = TlsFiles::get();
  const std::string upload = files.dir + "/upload.bin";
  {
    std::ofstream out(upload, std::ios::binary);
    std::string block;
    for (int i = 0; i < 4096; ++i) block.push_back(static_cast<char>((i * 7919) % 251));
    for (int i = 0; i < 1024; ++i) out << block;  // 4 MiB
  }
  struct Case {
    const char* name;
    const char* flags;
    const char* limit;
    const char* expect;
  } cases[] = {
      {"http/1.1 within", "--http1.1", "8388608", "got=4194304"},
      {"http/1.1 chunked within", "--http1.1 -H 'Transfer-Encoding: chunked'", "4194304", "got=4194304"},
      {"http/1.1 over", "--http1.1", "1048576", "too large"},
      {"http/1.1 chunked over", "--http1.1 -H 'Transfer-Encoding: chunked'", "4194303", "too large"},
      {"h2 within", "--http2-prior-knowledge", "4194304", "got=4194304"},
      {"h2 over", "--http2-prior-knowledge", "4194303", "too large"},
  };
  App app;
  TestServer server(app);
  std::string expected_sum;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = shell(std::string("curl -sS --max-time 60 ") + c.flags + " --data-binary @" + upload + " '" +
                       server.url(std::string("/upload?limit=") + c.limit) + "'");
    EXPECT_EQ(reply.out.substr(0, std::string(c.expect).size()), c.expect) << reply.out;
    // The first successful reply's " sum=..." suffix becomes the reference, and every later
    // success must match it, so each protocol delivered the same bytes.
    if (auto sum = reply.out.find(" sum="); sum != std::string::npos) {
      if (expected_sum.empty()) expected_sum = reply.out.substr(sum);
      EXPECT_EQ(reply.out.substr(sum), expected_sum);
    }
  }
}

// Sixty streams on one h2 connection each request /together?n=60. The Set collapses identical
// results, so the single expected line means every stream got 200 and "ok".
TEST(NetServer, Http2StreamsRunConcurrentlyOnOneConnection) {
  App app;
  TestServer server(app);
  auto out = node(
      "import http2 from 'node:http2';\n"
      "const s = http2.connect('" +
      server.url("") +
      "');\n"
      "const one = () => new Promise((ok, no) => {\n"
      "  const r = s.request({':path': '/together?n=60'});\n"
      "  let status; let body = '';\n"
      "  r.on('response', h => { status = h[':status']; });\n"
      "  r.on('data', d => { body += d; });\n"
      "  r.on('end', () => ok(`${status}:${body}`)); r.on('error', no); r.end();\n"
      "});\n"
      "const all = await Promise.all(Array.from({length: 60}, one));\n"
      "console.log(new Set(all).size === 1 ? all[0] : all.join(','));\n"
      "s.close();\n");
  EXPECT_EQ(out, "200:ok\n");
}

// While the handler has not started reading, the client can send no more than the windows
// the server granted; the rest waits in the client until the handler reads.
TEST(NetServer, Http2UploadWaitsForTheHandlerToRead) {
  App app;
  TestServer server(app);
  // The /gate handler reads nothing, so the 8 MiB write's callback must still be pending after 500
  // ms. Meanwhile a second stream on the same connection gets its 5-byte upload answered, shown by
  // the first six characters "got=5 ".
  auto out = node(
      "import http2 from 'node:http2';\n"
      "const s = http2.connect('" +
      server.url("") +
      "');\n"
      "const big = Buffer.alloc(8 * 1024 * 1024, 7);\n"
      "const gated = s.request({':method': 'POST', ':path': '/gate'});\n"
      "let flushed = false;\n"
      "gated.write(big, () => { flushed = true; });\n"
      "await new Promise(r => setTimeout(r, 500));\n"
      "const heldBack = !flushed;\n"
      "const upload = s.request({':method': 'POST', ':path': '/upload?limit=100'});\n"
      "upload.end('small');\n"
      "let body = '';\n"
      "upload.on('data', d => { body += d; });\n"
      "await new Promise(r => upload.on('end', r));\n"
      "console.log(`held=${heldBack} other=${body.slice(0, 6)}`);\n"
      "s.close(); gated.close(); process.exit(0);\n");
  EXPECT_EQ(out, "held=true other=got=5 \n");
  // Releases the /gate handler that is still waiting, after the assertions have run.
  app.gate.open();
}

// Bodies of several streams at once, each larger than a window and than a frame, and small ones
// beside them: every response arrives whole and in order, and so does every upload, with and
// without a content-length; over h2c and over TLS.
TEST(NetServer, Http2BodiesArriveWholeAndInOrder) {
  // pattern and checksum are shared test helpers. The node script builds the same bytes with its
  // own pattern function, so the two formulas must stay identical for the sums and the "ok"
  // comparisons to hold.
  const std::size_t big = 3'000'000;
  const std::string sum_big = std::to_string(checksum(pattern(big)));
  const std::string sum_small = std::to_string(checksum(pattern(1000)));
  // Runs the same script as h2c and over TLS, with a fresh App and server each time.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "h2 over TLS" : "h2c");
    App app;
    TestServer server(app, tls ? tls_options() : ServerOptions{});
    // Four downloads (3000000, 100, 20000 and 3000001 bytes) and three uploads (3000000 with and
    // without content-length, then 1000) run at once. Uploads are written in 100000-byte pieces.
    // Promise.all keeps request order, which fixes the order of the joined output.
    auto out = node(
        "import http2 from 'node:http2';\n"
        "const pattern = (n) => { const b = Buffer.alloc(n);\n"
        "  for (let i = 0; i < n; i++) b[i] = (i * 7919 + Math.floor(i / 1024)) % 251; return b; };\n"
        "const s = http2.connect('" +
        server.url("", tls) +
        "', { rejectUnauthorized: false });\n"
        "const get = (n) => new Promise((ok, no) => {\n"
        "  const r = s.request({':path': `/pattern?n=${n}`});\n"
        "  const parts = []; r.on('data', d => parts.push(d)); r.on('error', no);\n"
        "  r.on('end', () => ok(Buffer.concat(parts).equals(pattern(n)) ? 'ok' : 'bad')); r.end(); });\n"
        "const put = (n, withLength) => new Promise((ok, no) => {\n"
        "  const head = {':method': 'POST', ':path': `/upload?limit=${n}`};\n"
        "  if (withLength) head['content-length'] = n;\n"
        "  const r = s.request(head); let body = ''; r.setEncoding('utf8');\n"
        "  r.on('data', d => { body += d; }); r.on('end', () => ok(body)); r.on('error', no);\n"
        "  const p = pattern(n); for (let at = 0; at < n; at += 100000) r.write(p.subarray(at, at + 100000));\n"
        "  r.end(); });\n"
        "const all = await Promise.all([get(" +
        std::to_string(big) + "), get(100), get(20000), get(" + std::to_string(big + 1) + "), put(" +
        std::to_string(big) + ", true), put(" + std::to_string(big) +
        ", false), put(1000, true)]);\n"
        "console.log(all.join('|'));\n"
        "s.close();\n");
    EXPECT_EQ(out, "ok|ok|ok|ok|got=3000000 sum=" + sum_big + "|got=3000000 sum=" + sum_big +
                       "|got=1000 sum=" + sum_small + "\n");
  }
}

// A 32 KiB header passes on both protocols, while 70 KiB over HTTP/1.1 must be refused with 431.
// Responses of 3145728 bytes (3 MiB) must arrive complete.
TEST(NetServer, HeadSizeLimitAndLargeResponses) {
  App app;
  TestServer server(app);
  struct Case {
    const char* name;
    std::string flags;
    std::string path;
    std::string expect;  // curl's -w output
  } cases[] = {
      {"http/1.1 32 KiB header passes", "--http1.1 -H 'X-Big: " + std::string(32 * 1024, 'h') + "'", "/echo", "200"},
      {"h2 32 KiB header passes", "--http2-prior-knowledge -H 'X-Big: " + std::string(32 * 1024, 'h') + "'", "/echo",
       "200"},
      {"http/1.1 70 KiB header refused", "--http1.1 -H 'X-Big: " + std::string(70 * 1024, 'h') + "'", "/echo", "431"},
      {"http/1.1 3 MiB response", "--http1.1", "/big?n=3145728", "200 3145728"},
      {"h2 3 MiB response", "--http2-prior-knowledge", "/big?n=3145728", "200 3145728"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows whose expectation contains a space also print the downloaded size, e.g. "200 3145728".
    auto fmt = c.expect.find(' ') == std::string::npos ? "%{http_code}" : "%{http_code} %{size_download}";
    auto reply = shell("curl -s --max-time 60 -o /dev/null -w '" + std::string(fmt) + "' " + c.flags + " '" +
                       server.url(c.path) + "'");
    EXPECT_EQ(reply.out, c.expect);
  }
}

// Garbage bytes must get a 400. An h2 preface followed by junk bytes, and plain text sent to the
// TLS port, are sent without checking the reply. Afterwards both listeners must still answer 200.
TEST(NetServer, BrokenConnectionsLeaveTheListenerServing) {
  App app;
  ServerOptions tls;
  tls.tls = make_tls_config(read_file(TlsFiles::get().cert), read_file(TlsFiles::get().key));
  TestServer plain(app);
  TestServer secure(app, tls);
  EXPECT_NE(raw_exchange("127.0.0.1", plain.port(), "\x01\x02 not http\r\n\r\n").find("400"), std::string::npos);
  raw_exchange("127.0.0.1", plain.port(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\xff\xff\xff\xff\xff\xff\xff\xff\xff");
  raw_exchange("127.0.0.1", secure.port(), "GET / HTTP/1.1\r\n\r\n");  // plain text on the TLS port
  EXPECT_EQ(
      shell("curl -s --max-time 30 --http2-prior-knowledge -o /dev/null -w '%{http_code}' '" + plain.url("/echo") + "'")
          .out,
      "200");
  EXPECT_EQ(shell("curl -s -k --max-time 30 -o /dev/null -w '%{http_code}' '" + secure.url("/echo", true) + "'").out,
            "200");
}

// Connections that pile up in the backlog before the listener gets to them (a crowd of clients
// connecting at once) are each taken and answered, more of them than one turn of the accept
// loop takes, with the peer each one came from.
TEST(NetServer, ConnectionsQueuedInTheBacklogAreAllServed) {
  constexpr int kClients = 600;
  int backlog_limit = 0;
  // Reads the Linux backlog cap; if the file cannot be read the value stays 0 and the test is
  // skipped.
  std::ifstream("/proc/sys/net/core/somaxconn") >> backlog_limit;
  // A backlog smaller than kClients would leave some connections unqueued, so the test cannot hold
  // all of them before accepting.
  if (backlog_limit < kClients) GTEST_SKIP() << "the system's listen backlog is only " << backlog_limit;
  App app;
  asio::io_context io;
  const support::SocketAddr address{"127.0.0.1", false, 0};
  // All of them come from one address: its cap must not be what turns them away.
  ServerOptions options;
  options.limits.connections.per_source = kClients;
  // io.run returns once bind completes, and restart lets the same context run again later. The
  // listener exists but does not accept until run() is spawned.
  auto server = asio::co_spawn(io, Server::bind(address, app.handler(), options), asio::use_future);
  io.run();
  io.restart();
  auto listener = server.get();
  // Every client is connected and has sent its request while nothing accepts yet.
  asio::io_context clients;
  std::vector<asio::ip::tcp::socket> sockets;
  // Connects and writes synchronously: the kernel completes each handshake into the backlog while
  // nothing accepts.
  for (int i = 0; i < kClients; ++i) {
    auto& s = sockets.emplace_back(clients);
    s.connect({asio::ip::make_address("127.0.0.1"), listener->port()});
    const std::string request =
        "GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(request));
  }
  auto done = asio::co_spawn(io, listener->run(), asio::use_future);
  std::thread runner([&io] { io.run(); });
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    std::string out;
    boost::system::error_code ec;
    // Reads until the server closes, which Connection: close requests. The error is left unchecked
    // because the content is what gets judged.
    asio::read(sockets[i], asio::dynamic_buffer(out), ec);
    const bool ok = out.starts_with("HTTP/1.1 200") &&
                    out.find("target=/echo?n=" + std::to_string(i) + "\n") != std::string::npos &&
                    out.find("peer=127.0.0.1\n") != std::string::npos;
    EXPECT_TRUE(ok) << "client " << i << ": " << out;
    answered += ok ? 1 : 0;
  }
  EXPECT_EQ(answered, kClients);
  // Stops with no drain time and expects run() to finish within 30 s before the context is stopped
  // and its thread joined.
  listener->stop(std::chrono::milliseconds(0));
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  io.stop();
  runner.join();
}

// With http2 disabled, the HTTP/1.1 request is served with http2=0. The prior-knowledge h2 attempt
// must not reach a handler, so app.seen holds only one request.
TEST(NetServer, Http1OnlyServerNeverSpeaksHttp2) {
  App app;
  ServerOptions options;
  options.http2 = false;
  TestServer server(app, options);
  auto h1 = shell("curl -sS --max-time 30 --http1.1 '" + server.url("/echo") + "'");
  EXPECT_NE(h1.out.find("http2=0"), std::string::npos) << h1.out;
  auto h2 = shell("curl -s --max-time 30 --http2-prior-knowledge '" + server.url("/echo") + "'");
  EXPECT_EQ(h2.out.find("http2=1"), std::string::npos) << h2.out;
  std::lock_guard lock(app.mutex);
  EXPECT_EQ(app.seen.size(), 1u);
}

}  // namespace
}  // namespace korvel::net::testing
