// Google application-default credentials and their OAuth tokens.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/anthropic/messages.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/http/http.h"

namespace tw::anthropic {

namespace {
constexpr const char* kScope = "https://www.googleapis.com/auth/cloud-platform";
constexpr const char* kTokenURI = "https://oauth2.googleapis.com/token";

// An unset variable and one set to an empty value both come back as an empty string, so callers
// need to test only with empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Returns the raw signature bytes, not text; requestForm encodes them for the JWT. With an RSA
// key, SHA-256 and the default PKCS#1 v1.5 padding give the RS256 that the JWT header announces.
Result<std::string> signRS256(const std::string& keyPem, std::string_view data) {
  // A memory BIO reads keyPem in place without copying it, so the string has to outlive the BIO.
  // The parsed key needs neither of them.
  BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  if (!bio) return Err("could not read the private key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return Err("could not read the private key");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig;
  size_t len = 0;
  // The first EVP_DigestSign has a null buffer, so it signs nothing and reports the largest
  // possible size in len. The second writes the signature and sets len to the bytes used, hence
  // the two resizes. A 2048-bit RSA key gives 256 bytes.
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  // Both objects are released before ok is tested, so success and failure share one cleanup.
  // EVP_MD_CTX_free accepts null, which covers a failed EVP_MD_CTX_new.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) return Err("could not sign the token request");
  return sig;
}

// Caches one access token and trades the credentials for a new one as it nears expiry. mu_ guards
// token_ and expiry_; the other members keep the values the constructor gave them.
class GoogleTokens : public TokenSource {
 public:
  GoogleTokens(Json creds, http::Url tokenURI, std::string tokenURIText, std::shared_ptr<http::Client> client)
      : creds_(std::move(creds)), uri_(std::move(tokenURI)), uriText_(std::move(tokenURIText)),
        http_(std::move(client)) {}

  Result<std::string> token(const CallContext& ctx) override {
    // The lock is held across the HTTP exchange, so callers that arrive during a refresh wait for
    // it and then find the new token in the cache.
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    // The one-minute margin keeps a token from expiring on its way to the API. With a lifetime of
    // 3600 seconds it is reused for the first 3540.
    if (!token_.empty() && now + std::chrono::minutes(1) < expiry_) return token_;
    TW_ASSIGN(std::string form, requestForm());
    http::Request r;
    r.method = "POST";
    r.url = uri_;
    r.url.basePath.clear();
    r.path = uri_.basePath.empty() ? "/" : uri_.basePath;
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    r.body = std::move(form);
    TW_ASSIGN(auto resp, http_->send(ctx, r));
    if (resp.status != 200) return Err("the Google token service answered " + std::to_string(resp.status));
    auto j = parseJson(resp.body);
    if (!j || !j->is_object() || !(*j).contains("access_token") || !(*j)["access_token"].is_string())
      return Err("the Google token service gave no token");
    int64_t life = (*j).value("expires_in", 3600);
    token_ = (*j)["access_token"].get<std::string>();
    // The lifetime counts from the moment before the request was sent, so a slow answer shortens
    // the cached life and never stretches it. The steady clock keeps changes of the wall clock out
    // of this.
    expiry_ = now + std::chrono::seconds(life);
    return token_;
  }

 private:
  Result<std::string> requestForm() const {
    const std::string type = creds_.value("type", "");
    if (type == "authorized_user") {
      return http::encodeQuery({{"client_id", creds_.value("client_id", "")},
                                {"client_secret", creds_.value("client_secret", "")},
                                {"grant_type", "refresh_token"},
                                {"refresh_token", creds_.value("refresh_token", "")}});
    }
    if (type == "service_account") {
      // JWT times are seconds since the Unix epoch, so this needs the system clock, not the steady
      // clock used for the cache.
      auto iat = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
      if (creds_.contains("private_key_id") && creds_["private_key_id"].is_string()) header["kid"] = creds_["private_key_id"];
      Json claims = {{"iss", creds_.value("client_email", "")},
                     {"scope", kScope},
                     {"aud", uriText_},
                     {"iat", iat},
                     {"exp", iat + 3600}};
      // The signature covers exactly these bytes, so the assertion below reuses this string
      // instead of serialising the JSON again.
      std::string signing = base64URLEncode(dump(header)) + "." + base64URLEncode(dump(claims));
      TW_ASSIGN(std::string sig, signRS256(creds_.value("private_key", ""), signing));
      return http::encodeQuery({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                {"assertion", signing + "." + base64URLEncode(sig)}});
    }
    return Err("credentials of type " + quote(type) + " are not supported");
  }

  Json creds_;
  http::Url uri_;
  std::string uriText_;
  std::shared_ptr<http::Client> http_;
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point expiry_{};
};
}  // namespace

Result<GoogleCredentials> findGoogleCredentials(const CallContext& ctx) {
  TW_TRY(ctx.err());
  std::string path = env("GOOGLE_APPLICATION_CREDENTIALS");
  if (path.empty()) {
    std::string dir = env("CLOUDSDK_CONFIG");
    if (dir.empty()) dir = joinPath(homeDir(), ".config/gcloud");
    path = joinPath(dir, "application_default_credentials.json");
  }
  TW_ASSIGN(std::string text, readFileLimited(path, 1 << 20));
  auto j = parseJson(text);
  if (!j || !j->is_object()) return Err("the credentials file is not JSON");
  GoogleCredentials c;
  c.json = std::move(text);
  // The environment wins over project_id, which wins over quota_project_id. The id may stay empty
  // without an error here; MessagesClient::vertex refuses an empty project.
  c.projectId = env("GOOGLE_CLOUD_PROJECT");
  for (const char* k : {"project_id", "quota_project_id"})
    if (c.projectId.empty() && j->contains(k) && (*j)[k].is_string()) c.projectId = (*j)[k].get<std::string>();
  return c;
}

Result<std::shared_ptr<TokenSource>> googleTokenSource(const GoogleCredentials& creds, std::string caPem) {
  auto j = parseJson(creds.json);
  if (!j || !j->is_object()) return Err("the credentials are not JSON");
  std::string uri = j->value("token_uri", kTokenURI);
  TW_ASSIGN(auto u, http::Url::parse(uri));
  if (u.scheme != "https" && u.host != "localhost" && u.host != "::1" && u.host.rfind("127.", 0) != 0)
    return Err("the address must begin with https://");
  http::ClientConfig cfg;
  cfg.tls.caPem = std::move(caPem);
  TW_ASSIGN(auto client, http::Client::create(cfg));
  return std::shared_ptr<TokenSource>(std::make_shared<GoogleTokens>(std::move(*j), u, uri, client));
}

}  // namespace tw::anthropic
