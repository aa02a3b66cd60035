// Which context a newly accepted connection is served on.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "net/connection_workers.hpp"

namespace korvel::net {
namespace {

namespace asio = boost::asio;

bool same_context(const asio::any_io_executor& ex, asio::io_context& context) {
  return &asio::query(ex, asio::execution::context) == &context;
}

TEST(NetConnectionWorkers, ConnectionsGoToEachWorkerInTurn) {
  asio::io_context main_context, first, second;
  std::vector<asio::any_io_executor> workers{first.get_executor(), second.get_executor()};
  asio::make_service<ConnectionWorkers>(main_context, std::move(workers));
  // The listener may sit on a strand of the main context; the workers are found all the same.
  asio::any_io_executor listener = asio::make_strand(main_context.get_executor());
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(same_context(connection_executor(listener), first));
    EXPECT_TRUE(same_context(connection_executor(listener), second));
  }
}

TEST(NetConnectionWorkers, WithoutWorkersConnectionsStayWithTheListener) {
  asio::io_context alone;
  asio::any_io_executor listener = alone.get_executor();
  EXPECT_TRUE(same_context(connection_executor(listener), alone));
  asio::io_context empty_set;
  asio::use_service<ConnectionWorkers>(empty_set);
  EXPECT_TRUE(same_context(connection_executor(empty_set.get_executor()), empty_set));
}

}  // namespace
}  // namespace korvel::net
