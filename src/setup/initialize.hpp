#pragma once
// Creating an instance: the first administrator in the database and config.json beside it, in
// two phases joined by the pending record so that a crash between them is finished or undone
// at the next start.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "config/config.hpp"

namespace korvel::setup {

// Validates `config`, refuses an existing config.json, opens the database, writes the pending
// record, stores the administrator named by the members "name" (trimmed) and "password" of
// `admin` together with the record's marker, then saves config.json and removes the record.
// Throws the Failure of the step that failed.
boost::asio::awaitable<void> initialize_instance(std::filesystem::path data_dir, config::Config config,
                                                 nlohmann::json admin);

// Completes or discards a pending initialization left by a crash, by the marker the database
// holds; nothing when there is no record.
boost::asio::awaitable<void> recover_pending(std::filesystem::path data_dir);

// Test builds only, for the tests of interrupted initializations: at a named step the process
// kills itself with SIGKILL when KORVEL_TEST_CRASH_AT names the step, stops itself with SIGSTOP
// (until the test sends SIGCONT) when the comma-separated KORVEL_TEST_PAUSE_AT lists it, and
// throws Failure "test fault at <step>" when KORVEL_TEST_FAIL_AT names it. Release builds
// compile this to nothing.
void test_point(std::string_view step);

}  // namespace korvel::setup
