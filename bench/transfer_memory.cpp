// How much memory one bundle transfer takes: a bundle of MIB MiB of ciphertext (default 50, in
// "lexicon") is uploaded and then downloaded through the real service running in this process
// (the server on a loopback port, the pipeline, the bundle handlers, SQLite in a temporary
// directory), once over HTTP/1.1 and once over HTTP/2 without TLS (h2c), while every C++
// allocation of the service's threads is counted by the global operator new below. The client
// runs on its own thread with plain sockets and buffers made beforehand, and is not counted
// (its HTTP/2 framing is nghttp2's, which allocates with malloc).
//
//   transfer_memory [MIB]
//
// The database engines allocate with malloc, not operator new, so what SQLite keeps for itself
// (the bound parameter it copies, the value it assembles from overflow pages) is not counted:
// the figures are the program's own buffers. For each transfer it prints the allocations of at
// least half the request or reply body ("body-sized"), every allocation of 1 MiB or more, the
// bytes allocated in all and the peak of live bytes above the start.
#include <arpa/inet.h>
#include <malloc.h>
#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/app_state.hpp"
#include "api/pipeline.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "db/rows.hpp"
#include "net/server.hpp"
#include "support/base64.hpp"
#include "support/blocking.hpp"
#include "support/clock.hpp"
#include "support/digest.hpp"
#include "support/random.hpp"
#include "support/socket_addr.hpp"

// ---- the counting allocator ----

namespace {

// Set only on the main thread, which runs the client; the service's threads start with their own
// false copy, so their allocations are counted.
thread_local bool uncounted = false;  // the client's thread
std::atomic<bool> counting{false};
// Live bytes of every thread, counting included or not, measured by malloc_usable_size and so
// possibly above the sizes asked for.
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> live_at_start{0};
std::atomic<std::int64_t> peak{0};
// Requested sizes summed, unlike live and peak, which use the usable size of each block.
std::atomic<std::uint64_t> allocated{0};
std::atomic<std::uint64_t> allocations{0};
constexpr std::size_t large = 1 << 20;
// Holds at most 256 large sizes; large_count keeps rising past that, and stop_counting reads only
// the first 256.
std::array<std::size_t, 256> large_sizes{};
std::atomic<std::size_t> large_count{0};

// Records every allocation in live, but updates the totals and the peak only while counting is on
// and only on a counted thread. The peak is therefore the live figure seen at a counted
// allocation, and it can include bytes the client holds.
void noted(void* p, std::size_t n) {
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  if (uncounted || !counting.load(std::memory_order_relaxed)) return;
  allocated.fetch_add(n, std::memory_order_relaxed);
  allocations.fetch_add(1, std::memory_order_relaxed);
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads seen on failure, so the loop ends once peak is at least now,
  // whichever thread raised it.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  if (n >= large) {
    // fetch_add gives each large allocation its own slot, so concurrent threads never write the
    // same index.
    const std::size_t i = large_count.fetch_add(1, std::memory_order_relaxed);
    if (i < large_sizes.size()) large_sizes[i] = n;
  }
}

void* counted_new(std::size_t n) {
  // A zero-byte request still gets a distinct non-null block, as operator new must return one.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  noted(p, n);
  return p;
}

// Not gated by counting: frees of blocks made before start_counting also lower live, using the
// same usable-size measure noted used, so each block adds and removes the same amount.
void counted_delete(void* p) noexcept {
  if (!p) return;
  live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// The replaced global forms all go through malloc and free, so any delete form matches any new
// form.
void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
// Delegates to the nothrow single-object form, which turns bad_alloc into nullptr.
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace {

using namespace korvel;
namespace asio = boost::asio;

struct Figures {
  std::uint64_t allocated = 0;
  std::uint64_t allocations = 0;
  std::int64_t peak_above_start = 0;
  std::vector<std::size_t> large;
};

// Resets the totals before counting is switched on; peak starts at the current live value, so
// peak_above_start is 0 when nothing outlives the start.
void start_counting() {
  allocated = 0;
  allocations = 0;
  large_count = 0;
  live_at_start = live.load();
  peak = live.load();
  counting = true;
}

Figures stop_counting() {
  // Switched off first, so the vector built below is not counted in the figures it reports.
  counting = false;
  Figures f;
  f.allocated = allocated;
  f.allocations = allocations;
  f.peak_above_start = peak - live_at_start;
  const std::size_t n = std::min(large_count.load(), large_sizes.size());
  f.large.assign(large_sizes.begin(), large_sizes.begin() + static_cast<std::ptrdiff_t>(n));
  // Reverse iterators sort the sizes largest first.
  std::sort(f.large.rbegin(), f.large.rend());
  return f;
}

// ---- a plain client ----

class Client {
 public:
  // IPv4 loopback on the service's port; a failed socket or connect throws.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect to the service failed");
    }
  }
  ~Client() { ::close(fd_); }

  // send may write only part of the buffer, so it loops; MSG_NOSIGNAL makes a closed peer an error
  // instead of SIGPIPE.
  void send_all(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      at += static_cast<std::size_t>(n);
    }
  }

  // One recv of at most room bytes; zero (peer closed) or an error throws.
  std::size_t receive(void* into, std::size_t room) {
    const ssize_t n = ::recv(fd_, into, room, 0);
    if (n <= 0) throw std::runtime_error("the service closed the connection");
    return static_cast<std::size_t>(n);
  }

  // One response into `into` (its capacity made beforehand): the status, and the body's offset.
  std::pair<int, std::size_t> read_response(std::string& into) {
    // Reads until the head is complete and Content-Length body bytes follow it; the 64 KiB chunk
    // sits on the stack, and into only grows beyond the capacity main reserved.
    into.clear();
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    char chunk[64 * 1024];
    // Example: head_end 120 and length 1000 stop the loop once into holds 1120 bytes.
    while (head_end == std::string::npos || into.size() < head_end + length) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("the service closed the connection");
      into.append(chunk, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        const std::size_t blank = into.find("\r\n\r\n");
        // Until the blank line arrives the length is unknown, so keep reading.
        if (blank == std::string::npos) continue;
        head_end = blank + 4;
        const std::size_t field = into.find("Content-Length: ");
        // The field must lie inside the head; a match within the body is rejected.
        if (field == std::string::npos || field > head_end) throw std::runtime_error("no content-length");
        // 16 is the length of "Content-Length: "; the match is case-sensitive.
        length = std::strtoull(into.c_str() + field + 16, nullptr, 10);
      }
    }
    // Offset 9 skips "HTTP/1.1 ", so "HTTP/1.1 200 OK" yields 200.
    return {std::atoi(into.c_str() + 9), head_end};
  }

 private:
  int fd_ = -1;
};

// The same over HTTP/2 with prior knowledge: one nghttp2 client session, one stream at a time.
class H2Client {
 public:
  // The session gets this as user data, so every callback reaches this object through of().
  // nghttp2 copies the callbacks, so they can be freed right away.
  explicit H2Client(std::uint16_t port) : socket_(port) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Client::on_close);
    const int rv = nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) throw std::runtime_error("nghttp2 client session failed");
    // Windows wide open, so the download is not paced by this client.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1u << 31) - 1}};
    // Only queued here; the first mem_send in request puts the settings on the wire.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, (1 << 30));
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // One request; the response body goes into `into` (its capacity made beforehand). The status.
  int request(const char* method, const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& fields, const std::string* body,
              std::string& into) {
    // Per-request state lives in members and the callbacks match only stream_, so one request runs
    // at a time.
    into.clear();
    into_ = &into;
    status_ = 0;
    done_ = false;
    body_ = body;
    sent_ = 0;
    // Pseudo-headers go first, as HTTP/2 requires them before the regular fields.
    std::vector<std::pair<std::string, std::string>> all{
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<nghttp2_nv> nv;
    for (auto& [name, value] : all) {
      // nv points into the strings of all, which stays alive until after the submit call.
      nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Client::read_body;
    // Without a body no data provider is given, so the request ends with its headers.
    stream_ = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), body ? &provider : nullptr, this);
    if (stream_ < 0) throw std::runtime_error("nghttp2 submit failed");
    std::vector<std::uint8_t> chunk(256 * 1024);
    // Flushes everything nghttp2 has to send, then blocks on one recv and feeds it in; on_close
    // ends the loop when the stream closes.
    while (!done_) {
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) throw std::runtime_error("nghttp2 send failed");
        if (n == 0) break;
        socket_.send_all(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
      }
      // The stream may already have closed while frames were fed in, so skip a recv that would
      // wait for nothing.
      if (done_) break;
      const std::size_t got = socket_.receive(chunk.data(), chunk.size());
      if (nghttp2_session_mem_recv(session_, chunk.data(), got) < 0) throw std::runtime_error("nghttp2 recv failed");
    }
    return status_;
  }

 private:
  static H2Client& of(void* user) { return *static_cast<H2Client*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& self = of(user);
    // Only the status of the current stream counts; other header frames are ignored.
    if (frame->hd.stream_id == self.stream_ &&
        std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self.status_ = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto& self = of(user);
    if (stream_id == self.stream_) self.into_->append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& self = of(user);
    if (stream_id == self.stream_) self.done_ = true;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    auto& self = of(user);
    // Copies as much of the rest of the body as fits. Example: 10 bytes left and length 16 copies
    // 10 and sets EOF; an empty body returns 0 with EOF.
    const std::size_t n = std::min(length, self.body_->size() - self.sent_);
    std::memcpy(buf, self.body_->data() + self.sent_, n);
    self.sent_ += n;
    if (self.sent_ == self.body_->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Client socket_;
  nghttp2_session* session_ = nullptr;
  std::int32_t stream_ = 0;
  int status_ = 0;
  bool done_ = false;
  std::string* into_ = nullptr;
  const std::string* body_ = nullptr;
  std::size_t sent_ = 0;
};

// Decimal megabytes (1e6), while the large threshold is a mebibyte: 1048576 bytes prints "1.0 MB".
std::string mb(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  return text;
}

void report(const char* what, std::size_t body, const Figures& f) {
  std::size_t body_sized = 0;
  // Counts large allocations of at least half the body. Example: for a 70 MB body, a 35 MB
  // allocation counts and a 34 MB one does not.
  for (std::size_t n : f.large) body_sized += n * 2 >= body;
  std::string sizes;
  for (std::size_t n : f.large) sizes += (sizes.empty() ? "" : ", ") + mb(static_cast<double>(n));
  std::printf(
      "%s (body %zu bytes): %zu body-sized allocation%s; allocations of 1 MiB or more: %s; %llu allocations, "
      "%s allocated, peak live %s above the start\n",
      what, body, body_sized, body_sized == 1 ? "" : "s", sizes.empty() ? "none" : sizes.c_str(),
      static_cast<unsigned long long>(f.allocations), mb(static_cast<double>(f.allocated)).c_str(),
      mb(static_cast<double>(f.peak_above_start)).c_str());
}

struct Service {
  db::DbPool pool;
  std::shared_ptr<net::Server> server;
  std::string token;
};

// Seeds one active user and a session whose token_hash is the SHA-256 of the returned token, so
// "Bearer <token>" authenticates as that user.
asio::awaitable<Service> start_service(std::filesystem::path dir) {
  config::Config config = config::default_config();
  Service s;
  s.pool = co_await db::open_database(dir, config);
  const std::int64_t now = support::now_unix();
  const db::User user{
      .id = support::new_uuid_v4(),
      .name = "bench",
      .name_key = "bench",
      .email = "",
      .pass = "not-a-hash",
      .role = "user",
      .status = "active",
      .created = now,
      .revision = 0,
      .key_generation = 1,
      .envelope = "{}",
  };
  co_await db::insert_user(s.pool, user);
  s.token = support::random_token();
  const db::Session session{
      .id = support::new_uuid_v4(),
      .user_id = user.id,
      .device_id = support::new_uuid_v4(),
      .device_name = "bench device",
      .client_kind = "bench",
      .token_hash = support::sha256_hex(s.token),
      .created = now,
      .last_seen = now,
      .expires = now + 86400,
  };
  co_await db::insert_session(s.pool, session);
  api::StateHandle state = api::build_state(s.pool, config, dir, support::Limits{});
  // Port 0 lets the system choose; main asks server->port() for the result.
  const support::SocketAddr address = support::parse_socket_addr("127.0.0.1:0");
  // Named first (the co_await rule in docs/ARCHITECTURE.md).
  net::Handler router = api::build_router(state);
  const net::ServerOptions options{};
  s.server = co_await net::Server::bind(address, std::move(router), options);
  co_return s;
}

// mt19937_64 with a fixed seed fills 8 bytes at a time; any tail shorter than 8 stays zero, though
// mib << 20 is always a multiple of 8.
std::string upload_body(std::size_t bytes) {
  std::string ciphertext(bytes, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(ciphertext.data() + i, &v, 8);
  }
  // Members in the order a device's JSON writer puts them.
  return "{\"format_version\":1,\"nonce\":\"" + support::base64_encode(support::random_bytes(12)) +
         "\",\"ciphertext\":\"" + support::base64_encode(ciphertext) + "\",\"sha256\":\"" +
         support::sha256_hex(ciphertext) + "\"}";
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  // A non-numeric argument parses as 0 and lands here too.
  if (mib == 0 || mib > 50) {
    std::fprintf(stderr, "usage: %s [MIB, 1 to 50]\n", argv[0]);
    return 2;
  }
  // Must run before the runner thread starts using the io_context; only this thread, the client's,
  // is excluded.
  uncounted = true;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvel-transfer-memory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  int status = 0;
  {
    // The work guard keeps io.run from returning while there is nothing queued yet.
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    try {
      // Blocks the main thread until start_service has finished on the runner thread.
      Service service = asio::co_spawn(io, start_service(dir), asio::use_future).get();
      asio::co_spawn(io, service.server->run(), asio::detached);

      // Request texts and the response capacity are made before any counting starts.
      const std::string body = upload_body(mib << 20);
      const std::string target = "/api/v1/sync/bundles/lexicon";
      const std::string auth = "Authorization: Bearer " + service.token + "\r\n";
      const std::string put =
          "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
          "If-Match: \"0\"\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      const std::string get = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
      std::string response;
      response.reserve(body.size() + (1 << 20));

      Client client(service.server->port());
      // Only the send and the full reply fall inside the count; the status is checked after
      // counting stops.
      start_counting();
      client.send_all(put);
      auto [put_status, put_at] = client.read_response(response);
      const Figures up = stop_counting();
      if (put_status != 200) throw std::runtime_error("upload answered " + response.substr(put_at));

      start_counting();
      client.send_all(get);
      auto [get_status, get_at] = client.read_response(response);
      const Figures down = stop_counting();
      if (get_status != 200) throw std::runtime_error("download answered " + response.substr(get_at, 200));
      // Body bytes of the reply, without the head.
      const std::size_t reply = response.size() - get_at;
      const std::size_t ciphertext = body.find("\"ciphertext\":");
      // Searching from the "ciphertext" key works whatever member order the service stores, since
      // the 4096-byte slice holds the key and the start of the base64 text.
      if (response.find(body.substr(ciphertext, 4096), get_at) == std::string::npos) {
        throw std::runtime_error("the download does not hold the uploaded ciphertext");
      }

      // The same bundle again over h2c: uploaded as the next generation, then downloaded. The
      // connection and its session are set up by a first request outside the count.
      H2Client h2(service.server->port());
      const std::string bearer = "Bearer " + service.token;
      // Sets up the h2c connection and its session outside the counted requests.
      if (h2.request("GET", "/healthz", {}, nullptr, response) != 200) throw std::runtime_error("h2c /healthz failed");
      const std::vector<std::pair<std::string, std::string>> put_fields{
          {"authorization", bearer},
          {"if-match", "\"1\""},
          {"content-type", "application/json"},
          {"content-length", std::to_string(body.size())}};
      start_counting();
      const int h2_put_status = h2.request("PUT", target, put_fields, &body, response);
      const Figures h2_up = stop_counting();
      if (h2_put_status != 200) throw std::runtime_error("h2c upload answered " + response);
      start_counting();
      const int h2_get_status = h2.request("GET", target, {{"authorization", bearer}}, nullptr, response);
      const Figures h2_down = stop_counting();
      if (h2_get_status != 200) throw std::runtime_error("h2c download answered " + response.substr(0, 200));
      const std::size_t h2_reply = response.size();
      // The h2c client keeps only the body, so the search starts at offset 0.
      if (response.find(body.substr(ciphertext, 4096)) == std::string::npos) {
        throw std::runtime_error("the h2c download does not hold the uploaded ciphertext");
      }

      std::printf("transfer_memory: one %zu MiB bundle through the service in this process (SQLite)\n", mib);
      report("upload over HTTP/1.1", body.size(), up);
      report("download over HTTP/1.1", reply, down);
      report("upload over h2c", body.size(), h2_up);
      report("download over h2c", h2_reply, h2_down);

      // The server stops before the pool closes on the io thread, so no handler uses the pool
      // after close.
      service.server->stop();
      asio::co_spawn(io, service.pool.close(), asio::use_future).get();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "transfer_memory: %s\n", e.what());
      status = 1;
    }
    // Releasing the guard and stopping the context lets run return so the runner can be joined.
    guard.reset();
    io.stop();
    runner.join();
  }
  // After the io thread is gone, the blocking pool's threads are shut down.
  support::shutdown_blocking_pool();
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing at exit.
  std::filesystem::remove_all(dir, ignored);
  return status;
}
