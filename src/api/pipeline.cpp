#include "api/pipeline.hpp"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <exception>

#include "api/api_error.hpp"
#include "api/request_helpers.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace korvel::api {
namespace {

// Runs dispatch and folds every error into a response; only a cancellation escapes.
boost::asio::awaitable<net::Response> dispatch_to_response(const StateHandle& state, net::Request& request,
                                                           std::string client_address) {
  std::string failure;
  try {
    co_return co_await dispatch(state, request, std::move(client_address));
  } catch (const ApiError& e) {
    co_return api_error_response(e);
  } catch (const support::Invalid& refused) {
    co_return api_error_response(bad_request(refused));
  } catch (const support::Failure& f) {
    co_return api_error_response(internal_error(f));
  } catch (const boost::system::system_error& e) {
    // Cancellation by the time limit lands here; the timer's branch answers.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Whatever a cancelled request failed with (several waits cancelled at once report
  // "multiple exceptions"), it was cut off, not broken: the caller answers, or nobody.
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return api_error_response(internal_error(support::Failure(failure)));
}

void set_security_headers(net::Response& response) {
  static const net::Header headers[] = {
      {"cache-control", "no-store"},
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "DENY"},
      {"referrer-policy", "no-referrer"},
      {"content-security-policy",
       "default-src 'self'; style-src 'self'; script-src 'self'; frame-ancestors 'none'; base-uri 'none'"},
  };
  std::erase_if(response.headers, [](const net::Header& h) {
    return std::any_of(std::begin(headers), std::end(headers),
                       [&h](const net::Header& own) { return support::ascii_iequals(h.name, own.name); });
  });
  response.headers.reserve(response.headers.size() + std::size(headers));
  response.headers.insert(response.headers.end(), std::begin(headers), std::end(headers));
}

// A 401 names the scheme that would authenticate the request (RFC 9110 11.6.1): the session
// token is a bearer token, whether it came in the header or the console cookie.
void set_bearer_challenge(net::Response& response) {
  if (response.status != 401) return;
  std::erase_if(response.headers,
                [](const net::Header& h) { return support::ascii_iequals(h.name, "www-authenticate"); });
  response.headers.push_back({"www-authenticate", "Bearer"});
}

}  // namespace

boost::asio::awaitable<net::Response> handle_request(StateHandle state, net::Request& request) {
  const std::string& path = request.path();
  const std::string method = request.method;
  const auto start = std::chrono::steady_clock::now();
  std::string client_address = request.peer_ip ? *request.peer_ip : "local";

  net::Response response;
  try {
    response = co_await dispatch_to_response(state, request, std::move(client_address));
  } catch (const boost::system::system_error& e) {
    // The server holds the request to its time limit: past it, it marks the request and
    // cancels this handler, and what is answered here is sent. Any other cancellation (the
    // connection is being closed) ends the request unanswered.
    if (e.code() != boost::asio::error::operation_aborted || !request.timed_out) throw;
  }
  // Whatever the cancelled work answered on its way out, the limit passed first.
  if (request.timed_out) response = api_error_response(request_timed_out());
  set_security_headers(response);
  set_bearer_challenge(response);
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::string cut_method;
  std::string cut_path;
  const auto& log_limits = state->limits.log;
  // The client's address picks the share of the log the line takes; the line does not hold it.
  const std::string_view source = request.peer_ip ? std::string_view(*request.peer_ip) : std::string_view("local");
  support::log_request(support::log_target::api, "http", source,
                       {{"method", support::bounded_log_text(method, log_limits.method_bytes, cut_method)},
                        {"path", support::bounded_log_text(path, log_limits.path_bytes, cut_path)},
                        {"status", static_cast<std::uint64_t>(response.status)},
                        {"elapsed_ms", static_cast<std::uint64_t>(elapsed_ms < 0 ? 0 : elapsed_ms)}});
  co_return response;
}

net::Handler build_router(StateHandle state) {
  return [state = std::move(state)](net::Request& request) -> boost::asio::awaitable<net::Response> {
    StateHandle clone = state;
    co_return co_await handle_request(std::move(clone), request);
  };
}

}  // namespace korvel::api
