// How a listener fails to start: the texts that reach the operator.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "net_test_server.hpp"

namespace korvel::net::testing {
namespace {

template <class T>
support::Failure failure_of(asio::awaitable<T> work) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  try {
    f.get();
  } catch (const support::Failure& e) {
    return e;
  }
  ADD_FAILURE() << "no failure";
  return support::Failure("none");
}

TEST(NetListenerFailure, PortInUseGivesTheSystemText) {
  App app;
  TestServer first(app);
  support::SocketAddr taken{"127.0.0.1", false, first.port()};
  auto e = failure_of(Server::bind(taken, app.handler(), {}));
  EXPECT_EQ(e.messages(), std::vector<std::string>{support::Failure::os_error(EADDRINUSE).message()});
}

TEST(NetListenerFailure, TlsMaterialTexts) {
  const auto& f = TlsFiles::get();
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(f.dir + "/" + name) << text;
    return f.dir + "/" + name;
  };
  auto cert = read_file(f.cert);
  auto key = read_file(f.key);
  auto other = read_file(f.other_key);
  const std::string missing = f.dir + "/missing.pem";
  const std::string read_missing = "failed to read from file `" + missing + "`";
  const std::string enoent = support::Failure::os_error(ENOENT).message();
  const std::string unsupported = "private key format not supported";
  const std::string fifo = f.dir + "/fifo.pem";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string oversized = write("oversized.pem", cert + std::string(max_tls_file_bytes + 1 - cert.size(), '#'));
  struct Case {
    const char* name;
    std::string cert_path, key_path;
    std::vector<std::string> messages;  // empty: any failure text
  } cases[] = {
      {"missing certificate", missing, f.key, {read_missing, enoent}},
      {"missing key", f.cert, missing, {read_missing, enoent}},
      {"two keys", f.cert, write("two-keys.pem", key + other), {unsupported}},
      {"no key", f.cert, write("no-key.pem", cert), {unsupported}},
      {"broken key block skipped",
       f.cert,
       write("broken.pem", "-----BEGIN PRIVATE KEY-----\n!!!\n-----END PRIVATE KEY-----\n"),
       {unsupported}},
      {"key of another certificate", f.cert, f.other_key, {}},
      {"broken certificate block", write("bad-cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n"), f.key, {}},
      {"broken block of another kind beside the certificate",
       write("cert-and-bad-block.pem", cert + "-----BEGIN EC PARAMETERS-----\n!!!\n-----END EC PARAMETERS-----\n"),
       f.key,
       {}},
      {"certificate path is a directory",
       f.dir,
       f.key,
       {"failed to read from file `" + f.dir + "`", support::Failure::os_error(EISDIR).message()}},
      {"certificate path is a FIFO without a writer",
       fifo,
       f.key,
       {"failed to read from file `" + fifo + "`", "not a regular file"}},
      {"key path is a device", f.cert, "/dev/zero", {"failed to read from file `/dev/zero`", "not a regular file"}},
      {"certificate file over the limit",
       oversized,
       f.key,
       {"failed to read from file `" + oversized + "`", "larger than 1000000 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = failure_of(load_tls_config(c.cert_path, c.key_path));
    if (c.messages.empty()) {
      EXPECT_FALSE(e.message().empty());
      EXPECT_NE(e.message(), unsupported);
    } else {
      EXPECT_EQ(e.messages(), c.messages);
    }
  }
}

TEST(NetListenerFailure, CertificateChainSkipsOtherBlocksAndKeepsOrder) {
  const auto& f = TlsFiles::get();
  auto chain =
      "junk before\n-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" + read_file(f.cert);
  EXPECT_NO_THROW(make_tls_config(chain, read_file(f.key)));
}

TEST(NetListenerFailure, FileOfExactlyTheLimitIsRead) {
  const auto& f = TlsFiles::get();
  const auto cert = read_file(f.cert);
  const std::string padded = f.dir + "/padded.pem";
  std::ofstream(padded) << cert << std::string(max_tls_file_bytes - cert.size(), '#');
  asio::io_context io;
  auto done = asio::co_spawn(io, load_tls_config(padded, f.key), asio::use_future);
  io.run();
  EXPECT_NE(done.get(), nullptr);
}

// The import takes the first key block; the listener at start wants exactly one.
TEST(NetListenerFailure, KeyBlocksCounted) {
  const auto& f = TlsFiles::get();
  const auto cert = read_file(f.cert);
  const auto key = read_file(f.key);
  const auto other = read_file(f.other_key);
  EXPECT_NO_THROW(make_tls_config(cert, key + key, true, KeyBlocks::first));
  EXPECT_NO_THROW(make_tls_config(cert, key + other, true, KeyBlocks::first));
  EXPECT_THROW(make_tls_config(cert, other + key, true, KeyBlocks::first), support::Failure);
  EXPECT_THROW(make_tls_config(cert, cert, true, KeyBlocks::first), support::Failure);
  try {
    make_tls_config(cert, key + key);
    ADD_FAILURE() << "two key blocks accepted at start";
  } catch (const support::Failure& e) {
    EXPECT_EQ(e.message(), "private key format not supported");
  }
}

// Pairs that OpenSSL loads but that serve no handshake of the default client.
TEST(NetListenerFailure, PairsNoClientCanUse) {
  const auto& f = TlsFiles::get();
  const std::string dsa = f.dir + "/dsa", k1 = f.dir + "/secp256k1";
  auto made = shell("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out " + dsa +
                    "-params.pem 2>&1 && openssl genpkey -paramfile " + dsa + "-params.pem -out " + dsa +
                    "-key.pem 2>&1 && openssl req -x509 -key " + dsa + "-key.pem -out " + dsa +
                    "-cert.pem -days 2 -subj /CN=localhost 2>&1 && openssl req -x509 -newkey ec -pkeyopt "
                    "ec_paramgen_curve:secp256k1 -nodes -days 2 -subj /CN=localhost -keyout " +
                    k1 + "-key.pem -out " + k1 + "-cert.pem 2>&1");
  ASSERT_EQ(made.exit, 0) << made.out;
  for (const auto& base : {dsa, k1}) {
    SCOPED_TRACE(base);
    try {
      make_tls_config(read_file(base + "-cert.pem"), read_file(base + "-key.pem"));
      ADD_FAILURE() << "accepted";
    } catch (const support::Failure& e) {
      EXPECT_TRUE(e.message().starts_with("no TLS 1.2 or 1.3 client can use this certificate and key: "))
          << e.message();
    }
  }
}

}  // namespace
}  // namespace korvel::net::testing
