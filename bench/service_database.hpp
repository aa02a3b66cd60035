#pragma once
// The database as the service makes it on first start (schema, indexes, pragmas, seed rows),
// opened and closed again, for the reference programs to work on directly.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <filesystem>

#include "config/config.hpp"
#include "db/db.hpp"

namespace korvel::bench {

inline void make_service_database(const std::filesystem::path& dir, const config::Config& config) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto pool = co_await db::open_database(dir, config);
        co_await pool.close();
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel::bench
