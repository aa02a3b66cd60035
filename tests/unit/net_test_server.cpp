#include "net_test_server.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvel::net::testing {

namespace {

std::string echo_text(const Request& req) {
  std::string out;
  out += "method=" + req.method + "\n";
  out += "target=" + req.target + "\n";
  out += "authority=" + req.authority.value_or("-") + "\n";
  out += "peer=" + req.peer_ip.value_or("-") + "\n";
  out += std::string("http2=") + (req.http2 ? "1" : "0") + "\n";
  out += std::string("tls=") + (req.tls ? "1" : "0") + "\n";
  for (const auto& h : req.headers) out += "h:" + h.name + "=" + h.value + "\n";
  return out;
}

std::size_t query_number(const std::string& target, const std::string& key) {
  auto pos = target.find(key + "=");
  if (pos == std::string::npos) return 0;
  return std::stoull(target.substr(pos + key.size() + 1));
}

}  // namespace

std::uint64_t checksum(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7919 + (i >> 10)) % 251);
  return out;
}

Handler App::handler() {
  return [this](Request& req) -> asio::awaitable<Response> {
    {
      std::lock_guard lock(mutex);
      seen.push_back(req.target);
    }
    Response res;
    auto path = req.target.substr(0, req.target.find('?'));
    if (path == "/echo") {
      res.body = echo_text(req);
    } else if (path == "/head") {
      res.headers.push_back({"Content-Type", "text/plain"});
      res.body = "0123456789";
    } else if (path == "/upload") {
      try {
        // paced=1 reads as a bundle upload does: one socket read at a time, under a stall limit.
        BodyPace pace;
        if (query_number(req.target, "paced") != 0) pace.stall = 10s;
        auto body = co_await req.read_body(query_number(req.target, "limit"), pace);
        res.body = "got=" + std::to_string(body.size()) + " sum=" + std::to_string(checksum(body));
      } catch (const BodyTooLarge&) {
        res.status = 413;
        res.body = "too large";
      }
    } else if (path == "/big") {
      res.body.assign(query_number(req.target, "n"), 'b');
    } else if (path == "/pattern") {
      res.body = pattern(query_number(req.target, "n"));
    } else if (path == "/noread") {
      res.body = "ok";
    } else if (path == "/gate") {
      // waiting=1: the handler tells the server that it only waits for room.
      if (query_number(req.target, "waiting") != 0) req.set_waiting(true);
      gate_entered.set();
      bool opened = co_await gate.wait(60s);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        gate_cancelled = true;
        throw std::runtime_error("cancelled");
      }
      res.body = opened ? "released" : "timeout";
    } else if (path == "/release") {
      gate.open();
      res.body = "ok";
    } else if (path == "/together") {
      auto n = static_cast<int>(query_number(req.target, "n"));
      if (++together_count >= n) together.open();
      bool all = co_await together.wait(30s);
      res.status = all ? 200 : 504;
      res.body = all ? "ok" : "alone";
    } else {
      res.status = 404;
    }
    co_return res;
  };
}

Reply shell(const std::string& command) {
  Reply reply;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return reply;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) reply.out.append(buf, n);
  int status = pclose(pipe);
  reply.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return reply;
}

std::string raw_exchange(const std::string& ip, std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(ip), port});
  asio::write(socket, asio::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

TestServer::TestServer(App& app, ServerOptions options, std::string ip)
    : guard_(asio::make_work_guard(io_)), ip_(std::move(ip)) {
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  support::SocketAddr address{ip_, ip_.find(':') != std::string::npos, 0};
  server_ = asio::co_spawn(io_, Server::bind(address, app.handler(), std::move(options)), asio::use_future).get();
  done_ = asio::co_spawn(io_, server_->run(), asio::use_future);
}

TestServer::~TestServer() {
  server_->stop(std::chrono::milliseconds(0));
  done_.wait_for(30s);
  server_.reset();
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::string TestServer::url(const std::string& path, bool tls) const {
  std::string host = ip_.find(':') != std::string::npos ? "[" + ip_ + "]" : ip_;
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port()) + path;
}

bool TestServer::finished(std::chrono::milliseconds limit) {
  return done_.wait_for(limit) == std::future_status::ready;
}

::testing::AssertionResult TestServer::holds(const HeldConnections& want, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const HeldConnections now = server_->held_connections();
    if (now == want) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= until) {
      return ::testing::AssertionFailure()
             << "held " << now.held << ", without a request " << now.without_request << ", idle " << now.idle
             << "; wanted " << want.held << ", " << want.without_request << ", " << want.idle;
    }
    std::this_thread::sleep_for(5ms);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const TlsFiles& TlsFiles::get() {
  static const TlsFiles files = [] {
    TlsFiles f;
    char pattern[] = "/tmp/korvel-net-tls-XXXXXX";
    f.dir = mkdtemp(pattern);
    f.cert = f.dir + "/cert.pem";
    f.key = f.dir + "/key.pem";
    f.other_key = f.dir + "/other-key.pem";
    auto made = shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -keyout " +
        f.key + " -out " + f.cert +
        " 2>&1 && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
        f.other_key + " 2>&1");
    if (made.exit != 0) ADD_FAILURE() << "openssl failed: " << made.out;
    return f;
  }();
  return files;
}

}  // namespace korvel::net::testing
