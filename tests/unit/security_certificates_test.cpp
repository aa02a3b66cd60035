#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "security/certificates.hpp"
#include "support/failure.hpp"

using korvel::security::generate_self_signed;
using korvel::security::PemReader;

namespace {

struct Parsed {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
};

Parsed parse(const korvel::security::CertificatePair& pair) {
  Parsed p;
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_mem_buf(pair.certificate_pem.data(), -1), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(pair.key_pem.data(), -1), &BIO_free);
  p.cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  p.key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  return p;
}

// The one subject alternative name as {type, text}.
std::pair<int, std::string> only_alt_name(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return {-1, ""};
  std::pair<int, std::string> out{-1, ""};
  if (sk_GENERAL_NAME_num(names) == 1) {
    GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    int type = 0;
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
    out = {type, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                             static_cast<std::size_t>(ASN1_STRING_length(value)))};
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string time_text(const ASN1_TIME* t) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASN1_TIME_print(bio.get(), t);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TEST(SelfSigned, PairOfP256KeyAndMatchingCertificate) {
  const auto pair = generate_self_signed("sync.example.org");
  EXPECT_TRUE(pair.certificate_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pair.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  Parsed p = parse(pair);
  ASSERT_TRUE(p.cert && p.key);
  EXPECT_EQ(X509_check_private_key(p.cert.get(), p.key.get()), 1);
  char curve[64] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(p.key.get(), "group", curve, sizeof curve, nullptr), 1);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(p.cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(time_text(X509_get0_notBefore(p.cert.get())), "Jan  1 00:00:00 1975 GMT");
  EXPECT_EQ(time_text(X509_get0_notAfter(p.cert.get())), "Jan  1 00:00:00 4096 GMT");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(p.cert.get()), X509_get_issuer_name(p.cert.get())), 0);
  EXPECT_EQ(X509_verify(p.cert.get(), p.key.get()), 1) << "signed by its own key";
  EXPECT_EQ(only_alt_name(p.cert.get()), std::pair(GEN_DNS, std::string("sync.example.org")));

  const auto again = generate_self_signed("sync.example.org");
  EXPECT_NE(again.key_pem, pair.key_pem) << "a fresh key every time";
}

TEST(SelfSigned, AddressesBecomeIpEntries) {
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      {"192.168.1.20", {GEN_IPADD, std::string("\xc0\xa8\x01\x14", 4)}},
      {"[::1]", {GEN_IPADD, std::string(15, '\0') + "\x01"}},
      {"xn--fsq.example", {GEN_DNS, "xn--fsq.example"}},
      {"192.168.1", {GEN_DNS, "192.168.1"}},
  };
  for (const auto& [host, expected] : cases) {
    Parsed p = parse(generate_self_signed(host));
    ASSERT_TRUE(p.cert) << host;
    EXPECT_EQ(only_alt_name(p.cert.get()), expected) << host;
  }
}

TEST(PemReader, BlocksInOrderAndSyntaxErrors) {
  PemReader reader(
      "intro\n-----BEGIN A-----\r\nYW\r\nJj\n-----END A-----\nbetween\n  -----BEGIN B C-----  \n-----END B C-----");
  auto a = reader.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->label, "A");
  EXPECT_EQ(a->der, "abc");
  auto b = reader.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->label, "B C");
  EXPECT_EQ(b->der, "");
  EXPECT_FALSE(reader.next());

  const char* broken[] = {
      "-----BEGIN A-----\nYWJj\n",
      "-----BEGIN A-----\nYWJj\n-----END B-----\n",
      "-----BEGIN A-----\nYWJ\n-----END A-----\n",
      "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nYWJj\n-----END A-----\n",
  };
  for (const char* text : broken) {
    PemReader r(text);
    EXPECT_THROW(r.next(), korvel::support::Failure) << text;
  }
  PemReader none("-----BEGIN-----\n-----END-----\n");
  EXPECT_FALSE(none.next()) << "a boundary needs a label";
}
