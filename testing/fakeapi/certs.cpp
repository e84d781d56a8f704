/*
 * Makes X.509 certificates and their keys in memory with OpenSSL and returns both as PEM text. One
 * routine builds authorities and leaf certificates alike: without an issuer the certificate signs
 * itself, otherwise the issuer's PEM is parsed back and its key signs. OpenSSL objects are held by
 * owning pointers, so an early error return frees them. The subject and public key have to be set
 * before the extensions, and signing comes last.
 */
#include "testing/fakeapi/certs.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tw::fakeapi {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

Error sslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  // ERR_get_error took the oldest entry; dropping the rest keeps a later failure from reporting a
  // stale cause.
  ERR_clear_error();
  return Error("could not make a test certificate: " + what + ": " + buf);
}

KeyPtr newKey(CertSpec::Key kind) {
  if (kind == CertSpec::Key::RSA) return KeyPtr(EVP_RSA_gen(2048));
  return KeyPtr(EVP_EC_gen("P-256"));
}

std::string pemOfCert(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  // The data still belongs to the BIO, so it is copied before b frees it.
  return std::string(data, static_cast<size_t>(n));
}

std::string pemOfKey(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: readKey must be able to load the key again without a prompt.
  PEM_write_bio_PKCS8PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<CertPtr> readCert(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) return sslError("reading the issuer certificate");
  return c;
}

Result<KeyPtr> readKey(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return sslError("reading the issuer key");
  return k;
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid:always" are worked out from the certificates in this context.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // The certificate takes a copy, so ext is freed here whether or not the call succeeds; -1
  // appends it.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Result<TestCert> build(const CertSpec& spec, bool ca, X509* issuer, EVP_PKEY* issuerKey) {
  KeyPtr key = newKey(spec.key);
  if (!key) return sslError("generating a key");
  CertPtr cert(X509_new());
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial positive and its DER form within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Both limits are offsets in seconds from now, so a negative one lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(spec.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.notAfter.count()));
  // The subject key identifier is a hash of this key, so it has to be in place before the
  // extensions are added.
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& o : spec.organizations)
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // Copied after the subject is filled in; a self-signed certificate would otherwise name an empty
  // issuer.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok &= addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok &= addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    // Leaf certificates copy this identifier through "keyid:always", which fails if the issuer has
    // none.
    ok &= addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok &= addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok &= addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    std::string eku;
    if (spec.server) eku += "serverAuth";
    // Both flags give "serverAuth,clientAuth"; with neither, the extension is left out.
    if (spec.client) eku += std::string(eku.empty() ? "" : ",") + "clientAuth";
    if (!eku.empty()) ok &= addExt(cert.get(), signer, NID_ext_key_usage, eku);
    std::string san;
    for (const auto& d : spec.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : spec.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) ok &= addExt(cert.get(), signer, NID_subject_alt_name, san);
    ok &= addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return sslError("adding extensions");
  // The signature covers everything set above, so nothing may change afterwards. X509_sign returns
  // the signature's size, or 0 on failure.
  if (!X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256())) return sslError("signing");
  return TestCert{pemOfCert(cert.get()), pemOfKey(key.get())};
}

}  // namespace

Result<TestCert> makeCA(const std::string& commonName) {
  CertSpec spec;
  spec.commonName = commonName;
  // 3650 days, so the authority outlives leaf certificates with the default validity of a year.
  spec.notAfter = std::chrono::seconds(10LL * 365 * 24 * 3600);
  return build(spec, true, nullptr, nullptr);
}

Result<TestCert> makeCert(const CertSpec& spec, const TestCert& issuer) {
  TW_ASSIGN(CertPtr ic, readCert(issuer.certPem));
  TW_ASSIGN(KeyPtr ik, readKey(issuer.keyPem));
  return build(spec, false, ic.get(), ik.get());
}

}  // namespace tw::fakeapi
