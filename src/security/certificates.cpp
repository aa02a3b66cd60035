// PEM reading and self-signed certificates over OpenSSL's EVP and X509 interfaces.
#include "security/certificates.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "support/base64.hpp"
#include "support/failure.hpp"

namespace korvel::security {
namespace {

using support::Failure;

// Drops spaces, tabs and carriage returns at both ends, so CRLF text reads like LF text and
// indented boundary lines still match.
std::string_view trim_line(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

// "-----BEGIN label-----" -> label.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view word) {
  const std::string_view dashes = "-----";
  if (!line.starts_with(dashes) || !line.ends_with(dashes)) return std::nullopt;
  line = line.substr(dashes.size(), line.size() - 2 * dashes.size());
  // Needs exactly one space after the word and a non-empty rest: "-----END CERTIFICATE-----" with
  // word "END" gives "CERTIFICATE", while "-----BEGINCERT-----" gives nothing.
  if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') return std::nullopt;
  return line.substr(word.size() + 1);
}

// Removes the first line from rest, all of it when no newline follows, and returns it trimmed; the
// view still points into the reader's text.
std::string_view take_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return trim_line(line);
}

// Deleters that let unique_ptr free each OpenSSL object on every exit, including the throws from
// require.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct NameFree {
  void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

// Each OpenSSL step below goes through this, so a refusal becomes a Failure such as "self-signed
// certificate: serial failed".
void require(bool ok, const char* step) {
  if (ok) return;
  // Left queued, OpenSSL's errors would be blamed on the next TLS call of this thread.
  ERR_clear_error();
  throw Failure(std::string("self-signed certificate: ") + step + " failed");
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The memory BIO keeps owning its data; it is copied out here, and a length of zero or less
  // gives an empty string.
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The address bytes of an IPv4 or IPv6 text, or nothing.
std::optional<std::string> ip_bytes(std::string_view host) {
  // Brackets come off only when both are present around something: "[::1]" is read as "::1", while
  // "[]" stays as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 4);
  if (::inet_pton(AF_INET6, text.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 16);
  return std::nullopt;
}

// Returns an entry the caller owns; until then unique_ptr frees it on a throw.
// GENERAL_NAME_set0_value takes over the value, hence each release.
GENERAL_NAME* alternative_name(std::string_view host) {
  std::unique_ptr<GENERAL_NAME, NameFree> name(GENERAL_NAME_new());
  require(name != nullptr, "name");
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                              &ASN1_OCTET_STRING_free);
  require(value != nullptr, "name");
  if (auto address = ip_bytes(host)) {
    require(ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(address->data()),
                                  static_cast<int>(address->size())) == 1,
            "IP address entry");
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, value.release());
  } else {
    // An IA5String is an octet string underneath; OpenSSL frees it by the entry's type.
    std::unique_ptr<ASN1_IA5STRING, decltype(&ASN1_IA5STRING_free)> dns(ASN1_IA5STRING_new(), &ASN1_IA5STRING_free);
    require(dns != nullptr, "name");
    require(ASN1_STRING_set(dns.get(), host.data(), static_cast<int>(host.size())) == 1, "DNS name entry");
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns.release());
  }
  return name.release();
}

void set_validity(X509* cert) {
  // RFC 5280 times: UTCTime before 2050, GeneralizedTime from then on.
  require(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "19750101000000Z") == 1, "validity");
  require(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "40960101000000Z") == 1, "validity");
}

// At most 127 random bits keep the serial positive and its DER content within 16 octets, under the
// 20 octets RFC 5280 allows.
void set_serial(X509* cert) {
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  require(serial != nullptr && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr, "serial");
}

void set_names(X509* cert, std::string_view host) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const auto* common_name = reinterpret_cast<const unsigned char*>("korvel-sync-server self-signed");
  require(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, common_name, -1, -1, 0) == 1, "subject");
  // The issuer equals the subject, so the certificate is self-issued; its only subject field is
  // this fixed common name.
  require(X509_set_issuer_name(cert, subject) == 1, "issuer");

  std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
  require(names != nullptr, "subject alternative name");
  GENERAL_NAME* entry = alternative_name(host);
  // A failed push leaves the entry owned here, so it is freed before the throw; after a successful
  // push the stack owns it.
  if (sk_GENERAL_NAME_push(names.get(), entry) <= 0) {
    GENERAL_NAME_free(entry);
    require(false, "subject alternative name");
  }
  // The stack is encoded into the extension, so names is still freed by its unique_ptr afterwards.
  require(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
          "subject alternative name");
}

}  // namespace

// Skips lines until a BEGIN boundary, then gathers body lines up to the END line and decodes them
// as one base64 text; rest_ moves past the block, so each call yields the next block and nullopt
// once the text is used up.
std::optional<PemBlock> PemReader::next() {
  while (!rest_.empty()) {
    auto label = boundary_label(take_line(rest_), "BEGIN");
    if (!label) continue;
    std::string body;
    while (true) {
      // Text that ends before an END line, even right after the BEGIN line, is a broken block
      // rather than the end of input.
      if (rest_.empty()) throw Failure("PEM block `" + std::string(*label) + "` has no end line");
      std::string_view line = take_line(rest_);
      if (auto end = boundary_label(line, "END")) {
        if (*end != *label) throw Failure("PEM block `" + std::string(*label) + "` ends with another label");
        break;
      }
      for (char c : line) {
        if (c != ' ' && c != '\t') body += c;
      }
    }
    auto der = support::base64_decode(body);
    if (!der) throw Failure("PEM block `" + std::string(*label) + "` is not valid base64");
    return PemBlock{std::string(*label), std::move(*der)};
  }
  return std::nullopt;
}

CertificatePair generate_self_signed(std::string_view host) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "key generation");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  require(cert != nullptr, "certificate");
  require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  set_serial(cert.get());
  set_validity(cert.get());
  set_names(cert.get(), host);
  require(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  // Signing comes after every field is set because the signature covers them; X509_sign returns
  // the signature's length, so only a positive value is success.
  require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
  require(cert_bio && key_bio, "PEM output");
  require(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "PEM output");
  require(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM output");
  return CertificatePair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace korvel::security
