#pragma once
// POST /setup: the one request that turns an unconfigured data directory into an instance.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/http.hpp"
#include "support/async.hpp"
#include "support/limits.hpp"

namespace korvel::setup {

// Built once per start of the setup server and shared by all of its requests.
struct SetupState {
  std::filesystem::path data_dir;
  std::string token;
  // The setup server's: its request's body limit and pace.
  support::Limits limits;
  // Held from the config.json check to the reply: one initialization at a time.
  support::AsyncMutex setup_lock;
  // Given once after a successful initialization; the server's graceful stop waits for it.
  support::AsyncNotice completed;
};

// The body of the setup request.
struct Input {
  std::string token;
  config::Config config;
  std::string name;
  std::string password;
};

// The whole body as one Input: all four members required, other members passed over, `config`
// by the settings reading rules; also the array of the four values. Throws support::JsonError.
Input deserialize_input(std::string_view body);

// Reads and decodes the body (plain-text refusals 415, 413, 400 and 422), then handle_setup.
boost::asio::awaitable<net::Response> handle_setup_request(std::shared_ptr<SetupState> state, net::Request& request);

// The origin and host guards, the token, the lock, then initialize_instance.
boost::asio::awaitable<net::Response> handle_setup(std::shared_ptr<SetupState> state, const net::Request& request,
                                                   Input input);

// Whether a Content-Type value names JSON: application/json or application/<x>+json,
// parameters allowed, case ignored.
bool names_json(const std::string* content_type);

// Equal length and equal bytes, in a time that does not depend on where they differ.
bool same_token(std::string_view given, std::string_view expected);

}  // namespace korvel::setup
