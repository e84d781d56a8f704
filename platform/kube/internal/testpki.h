// Test-only: a throw-away CA, server and client certificates made with the openssl
// command (no private key is ever committed).
#pragma once

#include <stdlib.h>

#include <string>

#include "platform/base/files.h"

namespace tw::kube::testing {

// The constructor does all the work: it writes a script into a new directory, runs it and reads
// the results into the strings. Every failure returns early or leaves ok false, so a test must
// check ok before it uses a string.
struct TestPKI {
  std::string dir;
  std::string caPem, serverPem, serverKey, clientPem, clientKey;
  std::string otherCaPem;      // a CA that signed nothing we serve
  std::string wrongHostPem, wrongHostKey;  // valid only for other.example
  bool ok = false;

  TestPKI() {
    char t[] = "/tmp/tw-pki-XXXXXX";
    if (!mkdtemp(t)) return;
    dir = t;
    // "set -e" stops at the first command that fails, and q hides a command's output but passes on
    // its status. Both server certificates are signed by the same CA and differ in their names, so
    // a client that trusts caPem can object to wrong.crt only for its host name.
    std::string script =
        "set -e; cd '" + dir + "'\n"
        "q() { \"$@\" >/dev/null 2>&1; }\n"
        "q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=tw-test-ca\n"
        "q openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 -subj /CN=tw-other-ca\n"
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > srv.ext\n"
        "printf 'subjectAltName=DNS:other.example\\n' > wrong.ext\n"
        "printf 'extendedKeyUsage=clientAuth\\n' > cli.ext\n"
        "q openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost\n"
        "q openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 -extfile srv.ext\n"
        "q openssl req -newkey rsa:2048 -nodes -keyout wrong.key -out wrong.csr -subj /CN=other.example\n"
        "q openssl x509 -req -in wrong.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out wrong.crt -days 2 -extfile wrong.ext\n"
        "q openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout cli.key -out cli.csr -subj /CN=alice/O=devs\n"
        "q openssl x509 -req -in cli.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out cli.crt -days 2 -extfile cli.ext\n";
    std::string path = dir + "/make.sh";
    if (!writeFileAtomic(path, script).ok()) return;
    if (system(("sh '" + path + "'").c_str()) != 0) return;
    auto rd = [&](const char* n, std::string& out) {
      auto r = readFile(dir + "/" + n);
      if (!r) return false;
      out = *r;
      return true;
    };
    // The chain stops at the first file that cannot be read; strings filled before that keep their
    // text while ok is false.
    ok = rd("ca.crt", caPem) && rd("srv.crt", serverPem) && rd("srv.key", serverKey) &&
         rd("cli.crt", clientPem) && rd("cli.key", clientKey) && rd("other.crt", otherCaPem) &&
         rd("wrong.crt", wrongHostPem) && rd("wrong.key", wrongHostKey);
  }
};

}  // namespace tw::kube::testing
