// Adds packed plugins (.tgz, as npm pack makes them) to a registry folder: writes the
// archives, readmes and icons of the upload set, then index.json signed with the
// registry's Ed25519 private key, and prints the upload set, index.json last.
//
//   tarnwick-publish --key registry-key.pem ./registry cluster-cost-1.2.0.tgz
//
// The key is a PEM file as `openssl genpkey -algorithm ed25519` writes it; one that
// group or others can read is refused. An existing index must verify against the
// key's public half. Nothing is written unless every archive is accepted.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/files.h"
#include "plugins/internal/pluginindex/pluginindex.h"

namespace {

using namespace tw;
using KeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

Result<KeyPtr> loadKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err("cannot read the key file " + path);
  if (st.st_mode & (S_IRGRP | S_IROTH))
    return Err("the key file " + path + " can be read by others: make it private (chmod 600 " + path + ")");
  TW_ASSIGN(std::string pem, readFile(path));
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return Err(path + " is not an Ed25519 private key");
  return key;
}

Result<std::string> publicKey(EVP_PKEY* key) {
  std::string raw(32, '\0');
  size_t n = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &n) != 1 || n != 32)
    return Err("cannot take the public key from the private key");
  return raw;
}

Result<std::string> sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t n = sig.size();
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      n != 64)
    return Err("signing the index failed");
  return sig;
}

Status publish(const std::string& keyFile, const std::string& registry, const std::vector<std::string>& archives) {
  TW_ASSIGN(KeyPtr key, loadKey(keyFile));
  TW_ASSIGN(std::string pub, publicKey(key.get()));
  std::string indexPath = joinPath(registry, "index.json");
  pluginindex::Index index;
  if (fileExists(indexPath)) {
    TW_ASSIGN(std::string existing, readFile(indexPath));
    auto opened = pluginindex::Open(existing, pub);
    if (!opened) return wrap(indexPath, opened.error());
    index = std::move(*opened);
  }
  auto now = std::chrono::system_clock::now();
  std::map<std::string, std::string> upload;
  for (const auto& path : archives) {
    auto bytes = readFileLimited(path, pluginindex::kMaxArchive + 1);
    if (!bytes) return wrap(path, bytes.error());
    auto added = index.Add(*bytes, SysTime(now));
    if (!added) return wrap(path, added.error());
    for (auto& [name, data] : added->files) upload[name] = std::move(data);
  }
  pluginindex::Document doc;
  doc.signedText = index.json();
  std::string message = std::string(pluginindex::kSignedIndexTag) + doc.signedText;
  TW_ASSIGN(doc.signature, sign(key.get(), message));

  for (const auto& [name, data] : upload) {
    std::string target = joinPath(registry, name);
    TW_TRY(makeDirs(dirName(target), DirMode::Public));
    TW_TRY(writeFileAtomic(target, data, FileMode::Public));
  }
  // Last, so the folder never names a file that is not there yet.
  TW_TRY(makeDirs(registry, DirMode::Public));
  TW_TRY(writeFileAtomic(indexPath, doc.json(), FileMode::Public));
  for (const auto& [name, _] : upload) std::printf("%s\n", name.c_str());
  std::printf("index.json\n");
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile, registry;
  std::vector<std::string> archives;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--key" && i + 1 < argc) keyFile = argv[++i];
    else if (registry.empty()) registry = a;
    else archives.push_back(a);
  }
  if (keyFile.empty() || registry.empty() || archives.empty()) {
    std::fprintf(stderr, "usage: tarnwick-publish --key <ed25519 key.pem> <registry folder> <archive.tgz>...\n");
    return 2;
  }
  if (auto st = publish(keyFile, registry, archives); !st) {
    std::fprintf(stderr, "tarnwick-publish: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
