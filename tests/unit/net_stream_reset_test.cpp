// HTTP/2 streams that end early: reset by the client while the handler runs, while it waits
// for the body, while the response is being sent, and connections dropped with all of that in
// flight. Run under the sanitizers these catch stream state freed while still in use.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "net_test_server.hpp"

namespace korvel::net::testing {
namespace {

std::string node_script(const std::string& name, const std::string& script) {
  auto path = TlsFiles::get().dir + "/" + name;
  std::ofstream(path) << script;
  return shell("node " + path + " 2>&1").out;
}

// Requests of every kind, many cut short; each round ends with a graceful close or an abrupt
// drop of the connection. Ends with one ordinary request on a fresh connection.
std::string churn_script(const std::string& url, int rounds) {
  return "import http2 from 'node:http2';\n"
         "const url = '" +
         url +
         "';\n"
         "const CANCEL = http2.constants.NGHTTP2_CANCEL;\n"
         "const settle = r => new Promise(ok => { r.on('error', () => {}); r.on('close', ok); });\n"
         "for (let round = 0; round < " +
         std::to_string(rounds) +
         "; round++) {\n"
         "  const s = http2.connect(url);\n"
         "  s.on('error', () => {});\n"
         "  const waits = [];\n"
         "  for (let i = 0; i < 12; i++) {\n"
         // Handlers that finish without suspending, the stream closing right behind them.
         "    const e = s.request({':path': '/echo'}); e.resume(); e.end(); waits.push(settle(e));\n"
         // Reset once the first bytes of a large response arrive.
         "    const b = s.request({':path': '/big?n=2097152'});\n"
         "    b.once('data', () => b.close(CANCEL)); b.end(); waits.push(settle(b));\n"
         // Reset mid-upload while the handler waits for the rest of the body.
         "    const u = s.request({':method': 'POST', ':path': '/upload?limit=100000000'});\n"
         "    u.resume(); u.write(Buffer.alloc(40000 + i * 1000, 1));\n"
         "    setTimeout(() => u.close(CANCEL), i % 4); waits.push(settle(u));\n"
         // Reset while the handler waits on something else entirely.
         "    const g = s.request({':path': '/gate'}); g.resume(); g.end();\n"
         "    setTimeout(() => g.close(CANCEL), i % 3); waits.push(settle(g));\n"
         // Reset at once, racing the handler's start.
         "    const q = s.request({':path': '/big?n=300000'}); q.end();\n"
         "    setImmediate(() => q.close(CANCEL)); waits.push(settle(q));\n"
         "  }\n"
         "  if (round % 2) {\n"
         "    await new Promise(r => setTimeout(r, round % 5));\n"
         "    s.destroy();\n"
         "  } else {\n"
         "    await Promise.all(waits);\n"
         "    s.close();\n"
         "  }\n"
         "}\n"
         "const s = http2.connect(url);\n"
         "const r = s.request({':path': '/echo'});\n"
         "let status; r.on('response', h => { status = h[':status']; }); r.resume(); r.end();\n"
         "await new Promise(ok => r.on('close', ok));\n"
         "console.log(`after=${status}`);\n"
         "s.close();\n";
}

TEST(NetStreamReset, StreamsCutShortInEveryPhaseLeaveTheServerServing) {
  App app;
  TestServer server(app);
  EXPECT_EQ(node_script("churn.mjs", churn_script(server.url(""), 16)), "after=200\n");
  // The reset streams' gate handlers finish now, answering streams long gone.
  app.gate.open();
  EXPECT_EQ(shell("curl -s --max-time 30 --http2-prior-knowledge -o /dev/null -w '%{http_code}' '" +
                  server.url("/echo") + "'")
                .out,
            "200");
}

// A dropped connection ends the body readers still waiting for it; the graceful stop then
// completes without needing a time limit.
TEST(NetStreamReset, DroppedConnectionEndsWaitingBodyReaders) {
  App app;
  TestServer server(app);
  auto out = node_script("drop.mjs",
                         "import http2 from 'node:http2';\n"
                         "const s = http2.connect('" +
                             server.url("") +
                             "');\n"
                             "s.on('error', () => {});\n"
                             "const ups = Array.from({length: 8}, () => {\n"
                             "  const u = s.request({':method': 'POST', ':path': '/upload?limit=100000000'});\n"
                             "  u.on('error', () => {}); u.write(Buffer.alloc(1000, 1)); return u;\n"
                             "});\n"
                             "await new Promise(r => setTimeout(r, 200));\n"
                             "s.destroy();\n"
                             "console.log('dropped');\n");
  EXPECT_EQ(out, "dropped\n");
  server.server().stop();
  EXPECT_TRUE(server.finished(std::chrono::seconds(30)));
}

// A forced stop while handlers run on streams the client already reset, on a connection it
// dropped and on one it keeps open.
TEST(NetStreamReset, ForcedStopWithResetAndRunningStreams) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    App app;
    TestServer server(app);
    auto out = node_script("force.mjs",
                           "import http2 from 'node:http2';\n"
                           "const s = http2.connect('" +
                               server.url("") +
                               "');\n"
                               "s.on('error', () => {});\n"
                               "for (let i = 0; i < 20; i++) {\n"
                               "  const g = s.request({':path': '/gate'}); g.on('error', () => {}); g.end();\n"
                               "  if (i % 2) setTimeout(() => g.close(http2.constants.NGHTTP2_CANCEL), i % 3);\n"
                               "  const u = s.request({':method': 'POST', ':path': '/upload?limit=100000000'});\n"
                               "  u.on('error', () => {}); u.write(Buffer.alloc(5000, 1));\n"
                               "}\n"
                               // Answered only once the server has read every request above, however
                               // long a loaded machine keeps this process from running.
                               "const e = s.request({':path': '/echo'}); e.resume(); e.end();\n"
                               "await new Promise(r => { e.on('close', r); e.on('error', r); });\n"
                               "await new Promise(r => setTimeout(r, 100));\n"
                               "console.log('sent');\n"
                               "process.exit(0);\n");
    EXPECT_EQ(out, "sent\n");
    ASSERT_TRUE(app.gate_entered.wait());
    // A second client keeps its connection, with a waiting handler, open through the stop.
    std::ofstream(TlsFiles::get().dir + "/held.mjs")
        << "import http2 from 'node:http2';\n"
           "const s = http2.connect('" +
               server.url("") +
               "');\n"
               "s.on('error', () => {});\n"
               "const g = s.request({':path': '/together?n=1000'}); g.on('error', () => {}); g.resume(); g.end();\n"
               "s.on('close', () => { console.log('closed'); process.exit(0); });\n"
               "setTimeout(() => process.exit(1), 60000);\n";
    auto held = std::async(std::launch::async, [] { return shell("node " + TlsFiles::get().dir + "/held.mjs 2>&1"); });
    while (app.together_count.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.server().stop(std::chrono::milliseconds(round * 20));
    EXPECT_TRUE(server.finished(std::chrono::seconds(30)));
    EXPECT_EQ(held.get().out, "closed\n");
    // Drops the gates' timers before the server's context goes.
    app.gate.open();
    app.together.open();
  }
}

}  // namespace
}  // namespace korvel::net::testing
