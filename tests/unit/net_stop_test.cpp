// Orderly stop of the server and the stop wait on signals.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <csignal>
#include <cstdlib>
#include <functional>

#include "net/signals.hpp"
#include "net_test_server.hpp"

namespace korvel::net::testing {
namespace {

TEST(NetStop, GracefulStopFinishesInFlightRequestsAndClosesIdleOnes) {
  struct Case {
    const char* name;
    const char* curl_flags;
  } cases[] = {{"http/1.1", "--http1.1"}, {"h2", "--http2-prior-knowledge"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    TestServer server(app);
    // An idle keep-alive connection: one answered request, then nothing.
    asio::io_context io;
    asio::ip::tcp::socket idle(io);
    idle.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(idle, asio::buffer(std::string("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n")));
    std::string first(512, '\0');
    idle.read_some(asio::buffer(first));

    auto slow = std::async(std::launch::async, [&] {
      return shell(std::string("curl -sS --max-time 60 ") + c.curl_flags + " '" + server.url("/gate") + "'");
    });
    ASSERT_TRUE(app.gate_entered.wait());
    server.server().stop();

    std::string rest;
    boost::system::error_code ec;
    asio::read(idle, asio::dynamic_buffer(rest), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_FALSE(server.finished(std::chrono::milliseconds(0)));

    app.gate.open();
    auto reply = slow.get();
    EXPECT_EQ(reply.exit, 0);
    EXPECT_EQ(reply.out, "released");
    EXPECT_TRUE(server.finished(std::chrono::seconds(30)));
    EXPECT_FALSE(app.gate_cancelled);
  }
}

TEST(NetStop, DrainLimitClosesBusyConnectionsAndCancelsTheirHandlers) {
  struct Case {
    const char* name;
    const char* curl_flags;
  } cases[] = {{"https http/1.1", "-k --http1.1"}, {"https h2", "-k --http2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    ServerOptions options;
    options.tls = make_tls_config(read_file(TlsFiles::get().cert), read_file(TlsFiles::get().key));
    TestServer server(app, options);
    auto busy = std::async(std::launch::async, [&] {
      return shell(std::string("curl -sS --max-time 60 ") + c.curl_flags + " '" + server.url("/gate", true) + "'");
    });
    ASSERT_TRUE(app.gate_entered.wait());
    server.server().stop(std::chrono::milliseconds(200));
    EXPECT_TRUE(server.finished(std::chrono::seconds(30)));
    EXPECT_NE(busy.get().exit, 0);
    EXPECT_TRUE(app.gate_cancelled);
    app.gate.open();
  }
}

TEST(NetStop, NewConnectionsAreRefusedAfterStop) {
  App app;
  TestServer server(app);
  server.server().stop();
  ASSERT_TRUE(server.finished(std::chrono::seconds(30)));
  auto reply = shell("curl -sS --max-time 10 '" + server.url("/echo") + "' 2>&1");
  EXPECT_NE(reply.exit, 0) << reply.out;
}

// Runs `body` on an io_context until it returns.
void run_io(const std::function<asio::awaitable<void>(asio::io_context&)>& body) {
  asio::io_context io;
  auto done = asio::co_spawn(io, body(io), asio::use_future);
  io.run();
  done.get();
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(NetStop, StopWaitRemembersSignalsAndLeavesThemHarmlessAfterwards) {
  run_io([](asio::io_context&) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    StopWait wait;
    // Subscribed by the first await, which then loses a race; the subscription stays.
    co_await (wait.wait() || pause(std::chrono::milliseconds(10)));
    EXPECT_FALSE(wait.completed());
    ::raise(SIGTERM);  // arrives while nobody awaits it
    co_await wait.wait();
    EXPECT_TRUE(wait.completed());
    co_await wait.wait();  // a completed wait stays completed

    StopWait second;
    auto waiting = asio::co_spawn(co_await asio::this_coro::executor, second.wait(), asio::use_awaitable);
    ::raise(SIGINT);
    co_await std::move(waiting);
    EXPECT_TRUE(second.completed());
  });
  // Every wait is gone: the signals reach no one and must not end the process.
  ::raise(SIGINT);
  ::raise(SIGTERM);
  run_io([](asio::io_context&) -> asio::awaitable<void> { co_await pause(std::chrono::milliseconds(10)); });
  SUCCEED();
}

// In a process of its own: there the handlers are not yet installed by any earlier wait, so a
// signal that the subscription did not catch would end it.
TEST(NetStopDeathTest, ASubscribedWaitCatchesASignalSentBeforeAnyoneAwaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        asio::io_context io;
        StopWait wait;
        wait.subscribe(io.get_executor());
        ::raise(SIGTERM);
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              co_await wait.wait();
              done = true;
            },
            asio::detached);
        io.run();
        std::_Exit(done && wait.completed() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::net::testing
