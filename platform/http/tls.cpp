/*
 * Builds the OpenSSL contexts for both ends of a connection and turns TLS failures into readable
 * error text. The context builders parse PEM text into certificates, keys and trust stores. During
 * a handshake recordVerify stores the first verification failure in a VerifyInfo, and
 * verifyErrorText later builds the message from it, so the wanted host must be set before
 * verification. OpenSSL queues errors per thread, so the loading code clears those it has handled.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "platform/http/internal/tls.h"

namespace tw::http::detail {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The BIO reads straight from pem without copying, so pem must outlive it.
std::unique_ptr<BIO, BioFree> memBio(const std::string& pem) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Reads certificates in input order; text with none gives an empty vector. A block that fails to
// parse also ends the loop, so later ones are not read.
std::vector<X509Ptr> readCerts(const std::string& pem) {
  std::vector<X509Ptr> out;
  auto bio = memBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the data reads as an error
  return out;
}

// The first certificate must be the one that belongs to the key; the rest are sent as its chain.
// The context takes its own references, so the local owners may free theirs on return.
Status loadKeyPair(SSL_CTX* ctx, const std::string& certPem, const std::string& keyPem) {
  auto certs = readCerts(certPem);
  if (certs.empty()) return Err("tls: failed to find any PEM data in certificate input");
  auto bio = memBio(keyPem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return Err("tls: failed to find any PEM data in key input");
  if (SSL_CTX_use_certificate(ctx, certs[0].get()) != 1) {
    ERR_clear_error();
    return Err("tls: failed to use the certificate");
  }
  for (size_t i = 1; i < certs.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, certs[i].get()) != 1) ERR_clear_error();
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Err("tls: private key does not match public key");
  }
  return Ok();
}

// The caller owns the returned store. Both callers hand it to SSL_CTX_set_cert_store, which takes
// it over, so it must not be freed afterwards.
Result<X509_STORE*> storeFromPem(const std::string& pem) {
  auto certs = readCerts(pem);
  if (certs.empty()) return Err("unable to load root certificates: unable to parse bytes as PEM block");
  X509_STORE* store = X509_STORE_new();
  for (auto& c : certs) {
    if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();
  }
  return store;
}

std::string asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  // OpenSSL reads a null time as the current time, so null is caught first and gives an empty
  // string.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string nowText() {
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void readSans(X509* cert, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const unsigned char* d = ASN1_STRING_get0_data(n->d.dNSName);
      dns.emplace_back(reinterpret_cast<const char*>(d), ASN1_STRING_length(n->d.dNSName));
    } else if (n->type == GEN_IPADD) {
      int len = ASN1_STRING_length(n->d.iPAddress);
      const unsigned char* d = ASN1_STRING_get0_data(n->d.iPAddress);
      // Addresses are raw bytes: 4 for IPv4, 16 for IPv6. With another length buf stays empty and
      // the entry is dropped.
      char buf[INET6_ADDRSTRLEN] = {};
      if (len == 4)
        inet_ntop(AF_INET, d, buf, sizeof buf);
      else if (len == 16)
        inet_ntop(AF_INET6, d, buf, sizeof buf);
      if (buf[0]) ips.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
}

// Tells a missing extension apart from one that holds no DNS or IP names; readSans yields nothing
// for both.
bool hasSanExtension(X509* cert) { return X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0; }

}  // namespace

Result<SslCtxPtr> clientContext(const TlsConfig& cfg) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Err("tls: could not create a context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  // A given CA list replaces the system's roots; it isn't added to them.
  if (!cfg.caPem.empty()) {
    auto store = storeFromPem(cfg.caPem);
    if (!store) return store.error();
    SSL_CTX_set_cert_store(ctx.get(), *store);
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    ERR_clear_error();
  }
  // One of the two without the other still goes to loadKeyPair and fails there, rather than
  // connecting silently without a client certificate.
  if (!cfg.certPem.empty() || !cfg.keyPem.empty()) TW_TRY(loadKeyPair(ctx.get(), cfg.certPem, cfg.keyPem));
  // ALPN names are length-prefixed: 8 is the length of http/1.1.
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn);
  return ctx;
}

Result<SslCtxPtr> serverContext(const ServerConfig& cfg) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Err("tls: could not create a context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  TW_TRY(loadKeyPair(ctx.get(), cfg.certPem, cfg.keyPem));
  static const unsigned char sid[] = "tarnwick";
  // Sessions resume only under the same id context, and OpenSSL needs one set when client
  // certificates are verified. The minus 1 leaves out the NUL.
  SSL_CTX_set_session_id_context(ctx.get(), sid, sizeof sid - 1);
  if (!cfg.clientCaPem.empty()) {
    auto store = storeFromPem(cfg.clientCaPem);
    if (!store) return store.error();
    SSL_CTX_set_cert_store(ctx.get(), *store);
    for (auto& c : readCerts(cfg.clientCaPem)) SSL_CTX_add_client_CA(ctx.get(), c.get());
    int mode = SSL_VERIFY_PEER;
    // Without this flag a client may connect with no certificate, but one it does send must still
    // verify.
    if (cfg.requireClientCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx.get(), mode, nullptr);
  }
  return ctx;
}

// Returns OpenSSL's verdict unchanged. Only the first failure is kept, so later callbacks can't
// overwrite the cause. The times come from the certificate being checked, which can be an
// intermediate.
bool recordVerify(bool preverified, X509_STORE_CTX* store, VerifyInfo& info) {
  if (preverified || info.error) return preverified;
  info.error = X509_STORE_CTX_get_error(store);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert) {
    info.leafNotBefore = asn1Time(X509_get0_notBefore(cert));
    info.leafNotAfter = asn1Time(X509_get0_notAfter(cert));
  }
  if (info.error == X509_V_ERR_HOSTNAME_MISMATCH || info.error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    X509* leaf = sk_X509_value(X509_STORE_CTX_get0_chain(store), 0);
    if (!leaf) leaf = cert;
    if (leaf) {
      readSans(leaf, info.dnsNames, info.ipAddresses);
      if (!hasSanExtension(leaf)) {
        std::string cn;
        std::vector<std::string> orgs;
        subjectNames(leaf, cn, orgs);
        // A marker in place of names: there is no SAN extension, but the common name equals the
        // wanted host. verifyErrorText looks for exactly this single entry.
        if (!cn.empty() && cn == info.wanted) info.dnsNames = {"\x01legacy"};
      }
    }
  }
  return preverified;
}

std::string verifyErrorText(const VerifyInfo& info) {
  switch (info.error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "x509: certificate has expired or is not yet valid: current time " + nowText() +
             " is after " + info.leafNotAfter;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid: current time " + nowText() +
             " is before " + info.leafNotBefore;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      if (info.dnsNames.size() == 1 && info.dnsNames[0] == "\x01legacy")
        return "x509: certificate relies on legacy Common Name field, use SANs instead";
      std::string valid;
      if (isIPLiteralText(info.wanted)) {
        if (info.ipAddresses.empty())
          return "x509: cannot validate certificate for " + info.wanted +
                 " because it doesn't contain any IP SANs";
        for (const auto& ip : info.ipAddresses) valid += (valid.empty() ? "" : ", ") + ip;
      } else {
        // Names a.test and b.test with c.test wanted give: certificate is valid for a.test,
        // b.test, not c.test.
        for (const auto& n : info.dnsNames) valid += (valid.empty() ? "" : ", ") + n;
      }
      if (valid.empty())
        return "x509: certificate is not valid for any names, but wanted to match " + info.wanted;
      return "x509: certificate is valid for " + valid + ", not " + info.wanted;
    }
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(info.error);
  }
}

bool isIPLiteralText(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string sslErrorText(unsigned long code) {
  const char* r = ERR_reason_error_string(code);
  std::string reason = r ? r : "";
  if (reason.empty()) return "tls: handshake failure";
  auto alert = reason.find("alert ");
  // The 6 skips the word and its space: "tlsv1 alert unknown ca" becomes "remote error: tls:
  // unknown ca".
  if (alert != std::string::npos) return "remote error: tls: " + reason.substr(alert + 6);
  // Almost always a plain HTTP server answering the handshake with an HTTP error.
  if (reason == "wrong version number") return "http: server gave HTTP response to HTTPS client";
  if (reason == "packet length too long" || reason == "http request")
    return "tls: first record does not look like a TLS handshake";
  if (reason.find("unexpected eof") != std::string::npos) return "EOF";
  return "tls: " + reason;
}

void subjectNames(X509* cert, std::string& cn, std::vector<std::string>& orgs) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (!name) return;
  auto text = [&](int idx) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    // A failed conversion returns a negative length and gives an empty string; utf8 is then still
    // null, which OPENSSL_free accepts.
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    std::string out = len > 0 ? std::string(reinterpret_cast<char*>(utf8), len) : "";
    OPENSSL_free(utf8);
    return out;
  };
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx >= 0) cn = text(idx);
  // Each search starts after the index passed in, so feeding idx back walks through repeated
  // organization entries until the result is negative.
  for (idx = -1; (idx = X509_NAME_get_index_by_NID(name, NID_organizationName, idx)) >= 0;)
    orgs.push_back(text(idx));
}

}  // namespace tw::http::detail
