// OpenSSL pieces: contexts from PEM held in memory, and Go-worded verify errors.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/http.h"

namespace tw::http::detail {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The first verify failure seen during a handshake, kept to word the error.
struct VerifyInfo {
  int error = 0;
  std::string leafNotBefore, leafNotAfter;  // RFC 3339 of the failing certificate
  bool notYetValid = false;
  std::vector<std::string> dnsNames, ipAddresses;  // the leaf's SANs
  std::string wanted;                              // the name or IP checked
};

Result<SslCtxPtr> clientContext(const TlsConfig& cfg);
Result<SslCtxPtr> serverContext(const ServerConfig& cfg);

// Records the failure of one verify step; returns preverified unchanged.
bool recordVerify(bool preverified, X509_STORE_CTX* store, VerifyInfo& info);
bool isIPLiteralText(const std::string& host);
// "x509: …" for a recorded failure.
std::string verifyErrorText(const VerifyInfo& info);
// Go's wording for an OpenSSL error from a handshake, read or write ("tls: …",
// "remote error: tls: …").
std::string sslErrorText(unsigned long code);

// Subject common name and organizations.
void subjectNames(X509* cert, std::string& cn, std::vector<std::string>& orgs);

}  // namespace tw::http::detail
