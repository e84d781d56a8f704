// The plugin registry at the size of a large one, 5,000 plugins of 10 versions each
// (about 14 MB of index.json):
//   - Open (signature check and reading), beside node's JSON.parse twice plus
//     crypto.verify of the same file;
//   - Catalog with a two-word query from the cached index;
//   - the publisher adding one archive to that registry and signing the new index.
//
//   bench_registry
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/clusters.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "platform/http/http.h"
#include "plugins/internal/pluginindex/pluginindex.h"
#include "plugins/plugins.h"
#include "testing/host/headless_shell.h"

using namespace tw;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

double msSince(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

// Takes a copy, so sorting leaves the caller's list in its measured order. The list must not be
// empty; 7 values give index 3, 21 give index 10.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void writeText(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every field is computed from the loop counters or fixed, dates included, so each run measures
// the same index text.
pluginindex::Index bigIndex() {
  pluginindex::Index index;
  index.updated = "2026-05-01T09:30:00Z";
  char buf[64];
  for (int i = 0; i < 5000; i++) {
    pluginindex::Entry e;
    std::snprintf(buf, sizeof buf, "plugin-%04d", i);
    e.id = buf;
    // Multiples of three become "Logs" and the rest "Cost": plugin 3 is "Plugin 3 Logs", plugin 4
    // is "Plugin 4 Cost". That makes 3,333 of the 5,000 names contain "Cost".
    e.name = "Plugin " + std::to_string(i) + (i % 3 ? " Cost" : " Logs");
    // The quotation marks are there to be escaped, and twice over, since the index text is itself
    // stored as a string inside the signed document.
    e.description = "Shows what the workloads of cluster " + std::to_string(i % 97) +
                    " cost, per namespace and per team, with \"budgets\" and alerts";
    e.author = "Author " + std::to_string(i % 211);
    e.homepage = "https://plugins.example/" + e.id;
    e.license = "MIT";
    // The keywords run from k0 to k49, so each of them is shared by 100 plugins; the query "Cost
    // K7" further down aims at one of these.
    e.keywords = {"cost", "cluster", "k" + std::to_string(i % 50)};
    e.features = {"pages", "details"};
    e.icon = e.id + "/icon.png";
    e.readme = e.id + "/README.md";
    // Counts down so that the newest version, 1.9.0, comes first in the list and 1.0.0 last.
    for (int v = 9; v >= 0; v--) {
      pluginindex::Version ver;
      ver.version = "1." + std::to_string(v) + ".0";
      ver.engine = ">=0." + std::to_string(v) + ".0";
      ver.archive = e.id + "/" + e.id + "-" + ver.version + ".tgz";
      // This hashes the archive's path, as no archive files exist for these entries. It still
      // gives each version its own digest of the real length.
      ver.sha256 = sha256Hex(ver.archive);
      ver.size = 100000 + i + v;
      // The modulo keeps the month to one digit after the "0": v = 8 gives 09, and v = 9 wraps
      // round to 01.
      ver.published = "2026-0" + std::to_string(1 + v % 9) + "-01T00:00:00Z";
      e.versions.push_back(ver);
    }
    index.plugins.push_back(std::move(e));
  }
  return index;
}

// Ed25519 signs the whole message in one call and does its own hashing, so no digest is named, and
// the signature is 64 bytes long. The key is only borrowed; main frees it.
std::string sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t n = sig.size();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  return sig;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tw-bench-registry-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  // A throwaway key, in the temporary folder only.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kc);
  EVP_PKEY_keygen(kc, &key);
  EVP_PKEY_CTX_free(kc);
  // The raw form of an Ed25519 public key is 32 bytes. Open and the Registry below take this form,
  // while node reads the same key from pub.pem.
  std::string pub(32, '\0');
  size_t pubLen = 32;
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &pubLen);
  std::string keyFile = root + "/key.pem", pubFile = root + "/pub.pem";
  {
    FILE* f = std::fopen(keyFile.c_str(), "w");
    // With no cipher given the key is written unencrypted, so the publisher can use the file
    // without a passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
    f = std::fopen(pubFile.c_str(), "w");
    PEM_write_PUBKEY(f, key);
    std::fclose(f);
  }

  pluginindex::Document doc;
  doc.signedText = bigIndex().json();
  // The signature covers the tag followed by the exact bytes of signedText. The document carries
  // that text as a string, so a checker verifies what was signed and does not have to write the
  // index out again.
  doc.signature = sign(key, std::string(pluginindex::kSignedIndexTag) + doc.signedText);
  std::string json = doc.json();
  // The "reg" folder sits one level below what the server exposes, so it appears under the "/reg"
  // path used for the Registry.
  std::string reg = root + "/served/reg";
  writeText(reg + "/index.json", json);
  std::printf("index.json: 5,000 plugins, 10 versions each, %.1f MB\n", double(json.size()) / 1e6);

  std::vector<double> times;
  for (int i = 0; i < 7; i++) {
    auto t = Steady::now();
    auto index = pluginindex::Open(json, pub);
    times.push_back(msSince(t));
    if (!index) {
      std::printf("Open failed: %s\n", index.error().text().c_str());
      return 1;
    }
  }
  std::printf("Open (verify and read): median %.1f ms, fastest %.1f ms of 7\n", median(times),
              *std::min_element(times.begin(), times.end()));

  std::string script = root + "/node.js";
  // The file is read before the clock starts, as Open too is handed its text from memory. Parsing
  // happens twice because "signed" is a string holding JSON. The tag is spelled out here and must
  // stay equal to kSignedIndexTag, or the verification fails and node exits with 1.
  writeText(script, R"(
const c = require('crypto'), f = require('fs');
const text = f.readFileSync(process.argv[2], 'utf8'), pub = c.createPublicKey(f.readFileSync(process.argv[3]));
const times = [];
for (let i = 0; i < 7; i++) {
  const t = process.hrtime.bigint();
  const d = JSON.parse(text);
  const index = JSON.parse(d.signed);
  const ok = c.verify(null, Buffer.concat([Buffer.from('tarnwick plugin index v1\n'), Buffer.from(d.signed)]), pub,
                      Buffer.from(d.signature, 'base64'));
  times.push(Number(process.hrtime.bigint() - t) / 1e6);
  if (!ok || index.plugins.length !== 5000) { console.log('node: verification failed'); process.exit(1); }
}
times.sort((a, b) => a - b);
console.log(`node JSON.parse twice + crypto.verify: median ${times[3].toFixed(1)} ms, fastest ${times[0].toFixed(1)} ms of 7`);
)");
  // node writes to the same standard output from its own process; without the flush, our earlier
  // lines could come out after its result when the output is a pipe or a file.
  std::fflush(stdout);
  if (std::system(("node '" + script + "' '" + reg + "/index.json' '" + pubFile + "'").c_str()) != 0)
    std::printf("node failed\n");

  // Catalog through the service, the index served over http on this machine.
  {
    http::ServerConfig cfg;
    std::string served = root + "/served";
    cfg.handler = [served](const http::ServerRequest& r, http::ResponseWriter& w) {
      // The path is appended as it is and brings its own leading slash: "/reg/index.json" becomes
      // served + "/reg/index.json". A file that cannot be read gives 404 with an empty body.
      auto body = readFile(served + r.path);
      w.setStatus(body ? 200 : 404);
      std::string b = body.value_or("");
      w.setHeader("Content-Length", std::to_string(b.size()));
      w.write(b);
    };
    auto server = http::Server::start(std::move(cfg));
    if (!server) {
      std::printf("server failed: %s\n", server.error().text().c_str());
      return 1;
    }
    fs::create_directories(root + "/data");
    Clusters clusters(root + "/data");
    (void)clusters.init();
    HeadlessOptions o;
    o.dataDir = root + "/data";
    HeadlessShell shell(o);
    // Declared after the server, the clusters and the shell, so it is destroyed before all three
    // at the end of this block.
    Plugins plugins(clusters, Registry{(*server)->url() + "/reg", pub}, [] {});
    plugins.setShell(&shell);
    auto ctx = CallContext::background();
    auto t = Steady::now();
    // The empty query comes first so that the fetch falls into this one measurement and the timed
    // queries below find the index cached.
    auto first = plugins.Catalog(ctx, "", false);
    double fetched = msSince(t);
    if (!first) {
      std::printf("Catalog failed: %s\n", first.error().text().c_str());
      return 1;
    }
    // The list still holds the timings of Open, which would otherwise be mixed into the median.
    times.clear();
    size_t rows = 0;
    for (int i = 0; i < 21; i++) {
      t = Steady::now();
      auto got = plugins.Catalog(ctx, "Cost K7", false);
      times.push_back(msSince(t));
      rows = got ? got->size() : 0;
    }
    std::printf("Catalog, first call with the fetch: %.1f ms (%zu rows)\n", fetched, first->size());
    std::printf("Catalog \"Cost K7\" from the cache: median %.2f ms, slowest %.2f ms of 21 (%zu rows)\n", median(times),
                *std::max_element(times.begin(), times.end()), rows);
  }

  // The publisher adds one packed plugin to the big registry and signs the new index.
  std::string src = root + "/src";
  writeText(src + "/package.json", R"({"name":"bench-plugin","version":"1.0.0","engines":{"tarnwick":">=0.1.0"}})");
  writeText(src + "/dist/main.js", "export default {};\n");
  writeText(src + "/README.md", "# Bench\n");
  // Without a destination, npm pack leaves bench-plugin-1.0.0.tgz in src, where the publisher
  // command picks it up. A failure skips only the publisher's measurement; the cleanup still runs.
  if (std::system(("cd '" + src + "' && npm pack --silent >/dev/null 2>&1").c_str()) != 0) {
    std::printf("npm pack failed\n");
  } else {
    auto t = Steady::now();
    // The time includes starting the shell and the publisher process, not just the work on the
    // index.
    int rc = std::system((std::string(TW_PUBLISH) + " --key '" + keyFile + "' '" + reg + "' '" + src +
                          "/bench-plugin-1.0.0.tgz' >/dev/null")
                             .c_str());
    double ms = msSince(t);
    auto after = readFile(reg + "/index.json");
    // Exit code 0 is not enough: the index now in the folder must also open with the same public
    // key, which shows that it was signed again with the matching private key.
    bool ok = rc == 0 && after && pluginindex::Open(*after, pub).ok();
    std::printf("publisher adding one archive and signing: %.1f ms%s\n", ms, ok ? "" : " (failed)");
  }

  EVP_PKEY_free(key);
  std::error_code ec;
  // Only the variable's presence counts, so even an empty value keeps the folder, with the index
  // and the key files in it.
  if (!std::getenv("TW_BENCH_KEEP")) fs::remove_all(root, ec);
  else std::printf("kept %s\n", root.c_str());
  return 0;
}
