// Test helpers for signed registry indexes: throwaway Ed25519 keys and signatures made
// by the openssl command (an independent signer), packed plugins from npm pack, and
// archives of any shape from plugins/testdata/archive.py. Keys live in temporary
// folders only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "plugins/internal/pluginindex/pluginindex.h"

namespace tw::pluginindex::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tw-index-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return (path / rel).string(); }
};

inline void writeText(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string readText(const std::string& path) { return readFile(path).value_or(""); }

inline int sh(const std::string& command) { return std::system(command.c_str()); }

// The standard output of a command line.
inline std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// An Ed25519 key pair made by openssl: the private key as a PEM file (0600) and the
// public key's raw 32 bytes.
struct Key {
  TempDir dir;
  std::string pem = dir / "key.pem";
  std::string pub;
  Key() {
    if (sh("openssl genpkey -algorithm ed25519 -out '" + pem + "' 2>/dev/null") != 0) ADD_FAILURE() << "openssl genpkey";
    ::chmod(pem.c_str(), 0600);
    std::string der = output("openssl pkey -in '" + pem + "' -pubout -outform DER 2>/dev/null");
    if (der.size() >= 32) pub = der.substr(der.size() - 32);
    else ADD_FAILURE() << "openssl pkey -pubout";
    if (sh("openssl pkey -in '" + pem + "' -pubout -out '" + dir / "pub.pem" + "' 2>/dev/null") != 0)
      ADD_FAILURE() << "openssl pkey -pubout";
  }
  std::string pubPem() const { return dir / "pub.pem"; }
  std::string pubBase64() const { return base64Encode(pub); }

  // The raw signature of the bytes, by `openssl pkeyutl -sign -rawin`.
  std::string sign(std::string_view message) const {
    std::string in = dir / "message", out = dir / "signature";
    writeText(in, message);
    if (sh("openssl pkeyutl -sign -rawin -inkey '" + pem + "' -in '" + in + "' -out '" + out + "'") != 0)
      ADD_FAILURE() << "openssl pkeyutl -sign";
    return readText(out);
  }

  // index.json for the index text, the tag in front of it as the registry signs it.
  std::string document(const std::string& signedText) const {
    Document d;
    d.signedText = signedText;
    d.signature = sign(std::string(kSignedIndexTag) + signedText);
    return d.json();
  }
};

// A packed plugin from npm pack: package.json (with more members when given), the
// built script and, when given, more files. Packed once per process and read only.
inline std::string npmPack(const std::string& name, const std::string& version, const std::string& more = "",
                           const std::map<std::string, std::string>& files = {{"dist/main.js", "export default {};\n"}}) {
  static TempDir cache;
  std::string key = sha256Hex(name + "\n" + version + "\n" + more + "\n" + [&] {
    std::string all;
    for (const auto& [p, d] : files) all += p + "\n" + sha256Hex(d) + "\n";
    return all;
  }()).substr(0, 16);
  std::string out = cache / (key + ".tgz");
  if (fileExists(out)) return readText(out);
  std::string src = cache / (key + "-src");
  writeText(src + "/package.json", R"({"name":")" + name + R"(","version":")" + version + "\"" +
                                       (more.empty() ? "" : "," + more) + "}");
  for (const auto& [p, d] : files) writeText(src + "/" + p, d);
  std::string packed = output("cd '" + src + "' && npm pack --silent --pack-destination '" + src + "' 2>/dev/null");
  while (!packed.empty() && (packed.back() == '\n' || packed.back() == '\r')) packed.pop_back();
  if (packed.empty() || !fileExists(src + "/" + packed)) {
    ADD_FAILURE() << "npm pack failed for " << name;
    return "";
  }
  fs::rename(src + "/" + packed, out);
  return readText(out);
}

// An archive made by plugins/testdata/archive.py from a JSON list of entries.
inline std::string pyArchive(const std::string& entries) {
  static TempDir cache;
  std::string out = cache / (sha256Hex(entries).substr(0, 16) + ".tgz");
  if (fileExists(out)) return readText(out);
  std::string list = out + ".json";
  writeText(list, entries);
  if (sh("/usr/bin/python3 " TW_SOURCE_DIR "/plugins/testdata/archive.py '" + out + "' tgz '" + list + "'") != 0)
    ADD_FAILURE() << "archive.py failed";
  return readText(out);
}

// An image made by imagemagick ("png" or "jpg").
inline std::string image(const std::string& kind) {
  static TempDir cache;
  std::string out = cache / ("icon." + kind);
  if (!fileExists(out) && sh("convert -size 8x8 xc:red '" + out + "'") != 0) ADD_FAILURE() << "convert";
  return readText(out);
}

}  // namespace tw::pluginindex::testing
