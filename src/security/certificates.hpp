#pragma once
// TLS material as the admin API handles it: PEM text read block by block, and self-signed
// certificates for the host the service is reached under.
#include <optional>
#include <string>
#include <string_view>

namespace korvel::security {

struct PemBlock {
  std::string label;
  std::string der;
};

// The BEGIN/END blocks of a PEM text in order (RFC 7468, lax: white space inside the body and
// text between blocks are allowed). next() throws a Failure on a block without its end line,
// with another label at its end, or whose body is not base64.
class PemReader {
 public:
  explicit PemReader(std::string_view text) : rest_(text) {}
  std::optional<PemBlock> next();

 private:
  std::string_view rest_;
};

struct CertificatePair {
  std::string certificate_pem;  // one "CERTIFICATE" block
  std::string key_pem;          // one "PRIVATE KEY" block (PKCS #8)
};

// A fresh ECDSA P-256 key and a certificate signed with it (ecdsa-with-SHA256), valid from
// 1975-01-01 to 4096-01-01, whose one subject alternative name is `host`: an IP-address entry
// when it is an IPv4 or IPv6 address (brackets allowed around the latter), else a DNS name.
// Throws a Failure when OpenSSL refuses any step.
CertificatePair generate_self_signed(std::string_view host);

}  // namespace korvel::security
