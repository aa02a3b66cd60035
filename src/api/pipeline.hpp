#pragma once
// The frame around every request of the running service: routing, time limit, error replies,
// security headers and the request log line.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "api/app_state.hpp"
#include "net/http.hpp"

namespace korvel::api {

// The handler the listeners serve: every request, whatever its method and path, goes to
// handle_request with a clone of the state handle.
net::Handler build_router(StateHandle state);

// Every outcome becomes a response. The time limit is the server's (the listeners set
// `request_limit`): a request it has marked `timed_out` is answered 408 once its cancelled work
// has unwound. Only a cancellation from elsewhere (a closing connection) escapes.
boost::asio::awaitable<net::Response> handle_request(StateHandle state, net::Request& request);

// Routing by method and path bytes; yields a response or throws ApiError.
boost::asio::awaitable<net::Response> dispatch(const StateHandle& state, net::Request& request,
                                               std::string client_address);

}  // namespace korvel::api
