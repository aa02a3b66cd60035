// TLS material of the HTTPS listener: PEM files in, one checked OpenSSL server context out.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "net/tls_context.hpp"

#include "net/tls_config.hpp"
#include "support/base64.hpp"
#include "support/blocking.hpp"
#include "support/failure.hpp"

namespace korvel::net {

namespace {

struct PemBlock {
  std::string label;
  std::optional<std::string> der;  // nullopt: the block could not be read
  std::string problem;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> marker_label(std::string_view line, std::string_view kind) {
  std::string prefix = "-----" + std::string(kind) + " ";
  if (line.size() < prefix.size() + 5 || line.substr(0, prefix.size()) != prefix ||
      line.substr(line.size() - 5) != "-----") {
    return std::nullopt;
  }
  return std::string(line.substr(prefix.size(), line.size() - prefix.size() - 5));
}

// Every BEGIN/END block of the text in order; text outside blocks is ignored.
std::vector<PemBlock> pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::optional<PemBlock> open;
  std::string body;
  bool has_headers = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (!open) {
      if (auto label = marker_label(line, "BEGIN")) {
        open = PemBlock{*label, std::nullopt, {}};
        body.clear();
        has_headers = false;
      }
      continue;
    }
    if (auto label = marker_label(line, "END")) {
      if (*label != open->label) {
        open->problem = "PEM block `" + open->label + "` ends with a different label";
      } else if (has_headers) {
        open->problem = "PEM block `" + open->label + "` is encrypted";
      } else if (auto der = support::base64_decode(body)) {
        open->der = std::move(*der);
      } else {
        open->problem = "PEM block `" + open->label + "` is not valid base64";
      }
      blocks.push_back(std::move(*open));
      open.reset();
      continue;
    }
    if (line.find(':') != std::string_view::npos) {
      has_headers = true;
    } else {
      body.append(line);
    }
  }
  if (open) {
    open->problem = "PEM block `" + open->label + "` has no end line";
    blocks.push_back(std::move(*open));
  }
  return blocks;
}

std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text = fallback.empty() ? std::string("TLS configuration failed") : std::string(fallback);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::vector<std::unique_ptr<X509, X509Free>> read_chain(std::string_view pem) {
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  for (auto& block : pem_blocks(pem)) {
    // Any block that is not readable PEM spoils the file; readable ones of other kinds are skipped.
    if (!block.der) throw support::Failure(block.problem);
    if (block.label != "CERTIFICATE") continue;
    auto* p = reinterpret_cast<const unsigned char*>(block.der->data());
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(block.der->size())));
    if (!cert) throw support::Failure(openssl_error("invalid certificate"));
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) throw support::Failure("no certificate found");
  return chain;
}

std::unique_ptr<EVP_PKEY, PkeyFree> read_key(std::string_view pem, KeyBlocks which) {
  std::vector<std::string> keys;
  for (auto& block : pem_blocks(pem)) {
    bool is_key = block.label == "PRIVATE KEY" || block.label == "RSA PRIVATE KEY" || block.label == "EC PRIVATE KEY";
    if (is_key && block.der) keys.push_back(std::move(*block.der));
  }
  const bool usable = which == KeyBlocks::first ? !keys.empty() : keys.size() == 1;
  if (!usable) throw support::Failure("private key format not supported");
  auto* p = reinterpret_cast<const unsigned char*>(keys.front().data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keys.front().size())));
  if (!key) throw support::Failure(openssl_error("invalid private key"));
  return key;
}

// Server preference: the first of our protocols that the client offers.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  const auto* config = static_cast<const TlsConfig*>(arg);
  static constexpr unsigned char kBoth[] = "\x02h2\x08http/1.1";
  static constexpr unsigned char kHttp1[] = "\x08http/1.1";
  const unsigned char* ours = config->http2 ? kBoth : kHttp1;
  unsigned int ours_len = config->http2 ? sizeof kBoth - 1 : sizeof kHttp1 - 1;
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, ours, ours_len, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Non-blocking open, so that a FIFO without a writer cannot hold the start; only a regular
// file of bounded size is then read, so that a device cannot fill the memory.
std::string read_bounded_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw support::Failure::last_os_error();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw support::Failure::last_os_error();
  if (S_ISDIR(status.st_mode)) throw support::Failure::os_error(EISDIR);
  if (!S_ISREG(status.st_mode)) throw support::Failure("not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_tls_file_bytes) + " bytes";
  if (static_cast<std::uintmax_t>(status.st_size) > max_tls_file_bytes) throw support::Failure(too_large);
  // The size is read again as the file is read: it may grow in between.
  std::string bytes(max_tls_file_bytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw support::Failure::last_os_error();
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_tls_file_bytes) throw support::Failure(too_large);
  bytes.resize(filled);
  return bytes;
}

std::string read_whole_file(const std::string& path) {
  try {
    return read_bounded_regular_file(path);
  } catch (const support::Failure& f) {
    throw f.context("failed to read from file `" + path + "`");
  }
}

// TLS 1.2 with forward secrecy and AEAD only: no static-RSA key exchange, no CBC (Lucky13),
// AES-GCM before ChaCha20-Poly1305. TLS 1.3 suites are a separate list and stay OpenSSL's.
void offer_ecdhe_aead_only(SSL_CTX* ctx) {
  static constexpr const char* kTls12Suites =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) throw support::Failure(openssl_error({}));
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

bool handshake_pending(SSL* ssl, int result) {
  if (result == 1) return false;
  const int error = SSL_get_error(ssl, result);
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// One handshake of OpenSSL's default client of `version` against the server context, over a
// pair of memory BIOs. Nothing is verified on the client side: only whether the pair can serve.
// Result: empty when it completed, else the server's (or client's) reason.
std::string try_handshake(SSL_CTX* server_ctx, int version) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> client_ctx(SSL_CTX_new(TLS_client_method()));
  if (!client_ctx) return openssl_error({});
  SSL_CTX_set_min_proto_version(client_ctx.get(), version);
  SSL_CTX_set_max_proto_version(client_ctx.get(), version);
  static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(client_ctx.get(), kAlpn, sizeof kAlpn - 1);
  std::unique_ptr<SSL, SslFree> client(SSL_new(client_ctx.get()));
  std::unique_ptr<SSL, SslFree> server(SSL_new(server_ctx));
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  if (!client || !server || BIO_new_bio_pair(&client_end, 64 * 1024, &server_end, 64 * 1024) != 1) {
    return openssl_error({});
  }
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  SSL_set_num_tickets(server.get(), 0);  // the probe leaves nothing behind in the context
  bool client_done = false;
  bool server_done = false;
  // Each round moves a flight, or 64 KiB of one: far more rounds than any chain a client takes.
  for (int round = 0; round < 1000 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int r = SSL_do_handshake(client.get());
      client_done = r == 1;
      if (!client_done && !handshake_pending(client.get(), r)) break;
    }
    if (!server_done) {
      const int r = SSL_do_handshake(server.get());
      server_done = r == 1;
      if (!server_done && !handshake_pending(server.get(), r)) break;
    }
  }
  if (server_done) SSL_CTX_remove_session(server_ctx, SSL_get_session(server.get()));
  if (client_done && server_done) {
    ERR_clear_error();
    return {};
  }
  return openssl_error("handshake did not complete");
}

// What OpenSSL loads is not always what a client accepts (a DSA key, a secp256k1 certificate):
// the built configuration must complete a handshake with the default client, in TLS 1.3 or 1.2.
void require_a_usable_handshake(SSL_CTX* server_ctx) {
  const std::string tls13 = try_handshake(server_ctx, TLS1_3_VERSION);
  if (tls13.empty()) return;
  const std::string tls12 = try_handshake(server_ctx, TLS1_2_VERSION);
  if (tls12.empty()) return;
  throw support::Failure("no TLS 1.2 or 1.3 client can use this certificate and key: " + tls12);
}

}  // namespace

std::shared_ptr<const TlsConfig> make_tls_config(std::string_view cert_pem, std::string_view key_pem, bool http2,
                                                 KeyBlocks keys) {
  ERR_clear_error();
  auto chain = read_chain(cert_pem);
  auto key = read_key(key_pem, keys);
  auto config = std::make_shared<TlsConfig>();
  config->http2 = http2;
  SSL_CTX* ctx = config->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // OpenSSL's record buffers (some 34 KB a connection) are given back whenever they are empty:
  // an idle connection, or a handshake that waits for the client, does not hold them.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Checked before OpenSSL sees the pair: given a key that does not match, it drops the
  // certificate and reports only that none is assigned.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    throw support::Failure(openssl_error("key values mismatch"));
  }
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) throw support::Failure(openssl_error({}));
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) throw support::Failure(openssl_error({}));
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) throw support::Failure(openssl_error({}));
  if (SSL_CTX_check_private_key(ctx) != 1) throw support::Failure(openssl_error({}));
  SSL_CTX_set_alpn_select_cb(ctx, &select_alpn, config.get());
  offer_ecdhe_aead_only(ctx);
  require_a_usable_handshake(ctx);
  return config;
}

boost::asio::awaitable<std::shared_ptr<const TlsConfig>> load_tls_config(std::string cert_path, std::string key_path,
                                                                         bool http2) {
  // Named callables (the co_await rule in docs/ARCHITECTURE.md).
  auto read_cert = [cert_path] { return read_whole_file(cert_path); };
  auto read_key_file = [key_path] { return read_whole_file(key_path); };
  std::string cert_pem = co_await support::run_blocking(read_cert);
  std::string key_pem = co_await support::run_blocking(read_key_file);
  co_return make_tls_config(cert_pem, key_pem, http2);
}

}  // namespace korvel::net
