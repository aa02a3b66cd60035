#pragma once
// The router's rows and the handlers behind them. A row is {method, path, how the path
// matches, guard, handler}; the service's surface is an ordered table of rows (dispatch.cpp),
// the admin API's another (admin.cpp), and the first row that matches a request wins.
#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>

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

// The session check: bearer token or the console cookie (auth.cpp). Throws 401; a database
// failure is thrown as it is.
boost::asio::awaitable<Authed> check_session(const StateHandle& state, const net::Request& request);

using Reply = boost::asio::awaitable<net::Response>;

// What a handler is called with. `authed` is empty for rows whose guard asks no session.
struct RouteCall {
  const StateHandle& state;
  net::Request& request;
  const std::string& client_address;
  const Authed& authed;
  // The request path, and for a prefix row what follows the prefix, byte for byte.
  std::string_view path;
  std::string_view rest;
};

using RouteHandler = Reply (*)(const RouteCall&);

// What a request must pass before its handler runs; each guard includes the ones before it.
enum class Guard {
  none,     // served to anyone
  origin,   // a request that may change something must come from the console's own origin
  session,  // and carry a live session
  admin,    // of an administrator, with the console's marker header on changing requests
};

enum class Match { exact, prefix };

inline constexpr std::string_view any_method = "*";

struct Route {
  std::string_view method;  // any_method for every method
  std::string_view path;
  Match match;
  Guard guard;
  RouteHandler handler;
};

// The first row of `table` for `method` and `path`, or nullptr.
const Route* find_route(std::span<const Route> table, std::string_view method, std::string_view path);

// Whether every row of `table` carries `guard`: the rows of a table reached through a prefix row
// are guarded by that row alone, so their column must say so.
constexpr bool all_guarded(std::span<const Route> table, Guard guard) {
  for (const Route& route : table) {
    if (route.guard != guard) return false;
  }
  return true;
}

// The service's rows, and those behind the "/admin/api/" prefix. Admin rows carry
// Guard::admin: the router checks it before the admin table is consulted.
std::span<const Route> api_routes();
std::span<const Route> admin_routes();
// The routes of one account below "/admin/api/users/{id}": a row's path is the action after the
// id ("" for the account itself), matched by handle_admin_user_route (admin_users.cpp).
std::span<const Route> admin_account_routes();

// Runs the admin row for the call's method and path; 404 "管理接口不存在" when none matches.
Reply dispatch_admin(const RouteCall& call);

// Login, registration, refresh and logout (auth.cpp).
Reply handle_login(const StateHandle& state, net::Request& request, const std::string& client_address,
                   bool admin_login);
Reply handle_register(const StateHandle& state, net::Request& request, const std::string& client_address);
Reply handle_refresh(const StateHandle& state, net::Request& request, const Authed& authed);
Reply handle_logout(const RouteCall& call);

// The own account and its devices (account.cpp).
Reply handle_account(const RouteCall& call);
Reply handle_password_change(const StateHandle& state, net::Request& request, const Authed& authed);
Reply handle_device_list(const RouteCall& call);
// The session id is the rest of the path.
Reply handle_device_removal(const RouteCall& call);

// The wrapped sync key (sync_key.cpp).
Reply handle_key_fetch(const RouteCall& call);
Reply handle_key_store(const RouteCall& call);

// Encrypted bundles, every method; the namespace is the rest of the path as received
// (bundles.cpp).
Reply handle_bundle(const RouteCall& call);

}  // namespace korvel::api
