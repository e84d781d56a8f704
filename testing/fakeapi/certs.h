// Test certificates made at run time (no private key is ever committed).
//
//   TW_ASSIGN(auto ca, makeCA("fakeapi-ca"));
//   TW_ASSIGN(auto srv, makeCert({.commonName = "fakeapi", .dnsNames = {"localhost"},
//                                 .ipAddresses = {"127.0.0.1"}, .server = true}, ca));
//   TW_ASSIGN(auto user, makeCert({.commonName = "jane", .organizations = {"dev"},
//                                  .client = true}, ca));
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace tw::fakeapi {

struct TestCert {
  std::string certPem;
  std::string keyPem;  // PKCS#8 PEM
};

struct CertSpec {
  std::string commonName{};
  std::vector<std::string> organizations{};
  std::vector<std::string> dnsNames{};
  std::vector<std::string> ipAddresses{};
  bool server = false;
  bool client = false;
  // Validity relative to now: the default is valid from an hour ago for a year.
  std::chrono::seconds notBefore{-3600};
  std::chrono::seconds notAfter{365 * 24 * 3600};
  enum class Key { EC, RSA } key = Key::EC;
};

// A self-signed certificate authority.
Result<TestCert> makeCA(const std::string& commonName);
// A certificate signed by `issuer`.
Result<TestCert> makeCert(const CertSpec& spec, const TestCert& issuer);

}  // namespace tw::fakeapi
