#pragma once
// The handlers behind dispatch, one per route, and what the session check hands them.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "api/app_state.hpp"
#include "db/rows.hpp"
#include "net/http.hpp"

namespace korvel::api {

// The user and session a request authenticated with; `session` as read before the
// last_seen update.
struct Authed {
  db::User user;
  db::Session session;
  // Whether the token came from the console cookie rather than a bearer header.
  bool by_cookie = false;
};

// The session check: bearer token or the console cookie. Throws 401 or 500.
boost::asio::awaitable<Authed> check_session(const StateHandle& state, const net::Request& request);

using Reply = boost::asio::awaitable<net::Response>;

// Login, registration, refresh and logout (auth.cpp).
Reply handle_login(const StateHandle& state, net::Request& request, const std::string& client_address,
                   bool admin_login);
Reply handle_register(const StateHandle& state, net::Request& request, const std::string& client_address);
Reply handle_refresh(const StateHandle& state, net::Request& request, const Authed& authed);
Reply handle_logout(const StateHandle& state, net::Request& request, const Authed& authed);

// The own account and its devices (account.cpp).
Reply handle_account(const StateHandle& state, const Authed& authed);
Reply handle_password_change(const StateHandle& state, net::Request& request, const Authed& authed);
Reply handle_device_list(const StateHandle& state, const Authed& authed);
Reply handle_device_removal(const StateHandle& state, const Authed& authed, std::string session_id);

// The wrapped sync key (sync_key.cpp).
Reply handle_key_fetch(const StateHandle& state, const Authed& authed);
Reply handle_key_store(const StateHandle& state, net::Request& request, const Authed& authed);

// Encrypted bundles; `namespace_` is the rest of the path as received (bundles.cpp).
Reply handle_bundle(const StateHandle& state, const Authed& authed, std::string namespace_, net::Request& request,
                    const std::string& client_address);

// The admin API behind the admin gate (admin.cpp).
Reply dispatch_admin(const StateHandle& state, net::Request& request, const Authed& authed);

}  // namespace korvel::api
