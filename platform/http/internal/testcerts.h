// Test-only: certificates and keys made in memory, so no private key is committed.
//
//   auto ca = testcerts::make({.cn = "test-ca", .isCA = true});
//   auto srv = testcerts::make({.cn = "srv", .dns = {"localhost"}, .ips = {"127.0.0.1"}}, &ca);
//   srv.certPem, srv.keyPem(testcerts::KeyFormat::Pkcs8)
#pragma once

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw::http::testcerts {

// Builds X.509 certificates and their private keys through OpenSSL, wholly in memory. make turns a
// Spec into a Pair: it generates a key, fills in names, validity and extensions, signs, then
// stores the PEM text. An earlier Pair passed as issuer signs the new certificate, which is how
// chains are built; without one it signs itself. Failed key generation, extension parsing or
// signing throws std::runtime_error.
enum class KeyType { EC, RSA };
enum class KeyFormat { Traditional, Pkcs8 };

struct Spec {
  std::string cn;
  std::vector<std::string> orgs;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  // Negative offsets lie in the past: keeping -3600 here and setting notAfterSeconds to -60 gives
  // a certificate that expired a minute ago.
  long notBeforeSeconds = -3600;       // relative to now
  long notAfterSeconds = 365L * 86400;  // relative to now
  bool isCA = false;
  KeyType key = KeyType::EC;
};

struct Pair {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPem;

  // Writes the key unencrypted. Traditional names the algorithm in the PEM header ("EC PRIVATE
  // KEY"), while Pkcs8 gives a plain "PRIVATE KEY".
  std::string keyPem(KeyFormat f = KeyFormat::Traditional) const {
    BIO* b = BIO_new(BIO_s_mem());
    if (f == KeyFormat::Pkcs8)
      PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    else
      PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // data points into the BIO's own buffer, so the copy must precede BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
};

inline std::shared_ptr<EVP_PKEY> newKey(KeyType t) {
  EVP_PKEY* k = t == KeyType::RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("key generation failed");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// value uses OpenSSL's config syntax, such as "critical,CA:TRUE".
inline void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" and "keyid" values are computed from these two certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  // Appends a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline Pair make(const Spec& s, const Pair* issuer = nullptr) {
  static long serial = 1000;
  Pair p;
  p.key = newKey(s.key);
  X509* x = X509_new();
  p.cert = std::shared_ptr<X509>(x, X509_free);
  // The field counts from zero: 2 means v3, which extensions require.
  X509_set_version(x, 2);
  // The counter outlives the call, so the first certificate gets 1001 and the next 1002.
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), s.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(x), s.notAfterSeconds);
  X509_set_pubkey(x, p.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& o : s.orgs)
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer->cert.get() : x;
  // When self-signed, iss is x itself, so the subject must be complete by now.
  X509_set_issuer_name(x, X509_get_subject_name(iss));
  if (s.isCA) {
    addExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(x, iss, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // Hashes the public key, which must already be set.
  addExt(x, iss, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, which make gives every certificate.
  if (issuer) addExt(x, iss, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : s.dns) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& i : s.ips) san += (san.empty() ? "" : ",") + ("IP:" + i);
  if (!san.empty()) addExt(x, iss, NID_subject_alt_name, san);
  EVP_PKEY* signer = issuer ? issuer->key.get() : p.key.get();
  // The signature covers everything set above, so later changes would invalidate it.
  if (!X509_sign(x, signer, EVP_sha256())) throw std::runtime_error("signing failed");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  p.certPem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  return p;
}

}  // namespace tw::http::testcerts
