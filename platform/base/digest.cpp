#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "platform/base/encoding.h"
#include "platform/base/log.h"

namespace tw {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    // Only a broken OpenSSL fails here; an empty digest would silently compare equal.
    logLine("digest", "OpenSSL digest failed");
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }
std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Tokens made from a failed source would be guessable: refuse to go on.
    logLine("random", "the random source failed");
    std::abort();
  }
  return out;
}

std::string randomHex(size_t nBytes) { return hexEncode(randomBytes(nBytes)); }

}  // namespace tw
