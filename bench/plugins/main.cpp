// Plugin management at sizes that matter:
//   - installing a 50 MB plugin archive (npm pack, 2,000 files of random bytes) from a
//     file, as a tgz and as a zip: the time and the growth of the resident set;
//   - List with 100 installed plugins and 5 development folders;
//   - starting a development folder's watcher when its node_modules holds 100,000 files.
//
//   bench_plugins
#include <fcntl.h>
#include <unistd.h>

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
#include "plugins/plugins.h"
#include "testing/host/headless_shell.h"

using namespace tw;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

double msSince(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

// Resident set and its peak, in KiB; the peak is reset before each measurement.
long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  // The key includes its colon and must start the line. For a line such as "VmRSS:   5120 kB",
  // atol skips the blanks, stops at the unit and gives 5120. A missing file or key gives -1.
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}
// On Linux, writing 5 sets VmHWM back to the current resident size. Without it the zip run could
// report the peak of the tgz run before it. The stream is a temporary, so the write is done when
// the statement ends.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The name is pasted into the JSON without escaping, so it must hold no quotes or backslashes; the
// callers pass fixed words and numbered names.
void makePlugin(const std::string& dir, const std::string& name) {
  writeText(dir + "/package.json", R"({"name":")" + name + R"(","version":"1.0.0","engines":{"tarnwick":">=0.1.0"},"tarnwick":{"displayName":")" + name + R"("}})");
  writeText(dir + "/dist/main.js", "export default {};\n");
}

// The order of the members matters: they are destroyed in reverse, so plugins goes before the
// shell it was given a pointer to and the clusters it was built with.
struct Setup {
  std::string root;
  std::unique_ptr<Clusters> clusters;
  std::unique_ptr<HeadlessShell> shell;
  std::unique_ptr<Plugins> plugins;
  explicit Setup(const std::string& r) : root(r) {
    fs::create_directories(root + "/data");
    clusters = std::make_unique<Clusters>(root + "/data");
    (void)clusters->init();
    HeadlessOptions o;
    o.dataDir = root + "/data";
    shell = std::make_unique<HeadlessShell>(o);
    plugins = std::make_unique<Plugins>(*clusters, Registry{}, [] {});
    plugins->setShell(shell.get());
  }
};

void installBench(const std::string& root) {
  std::string pkg = root + "/big";
  makePlugin(pkg, "big-plugin");
  // 2,000 files of 25,000 bytes make 50 MB. Random bytes hardly compress, so the archives stay
  // near that size.
  for (int i = 0; i < 2000; i++)
    writeText(pkg + "/dist/assets/a" + std::to_string(i) + ".bin", randomBytes(25000));
  // npm pack derives the file name from the package's name and version, so this must agree with
  // the "1.0.0" that makePlugin writes.
  std::string tgz = root + "/big-plugin-1.0.0.tgz";
  if (std::system(("cd '" + pkg + "' && npm pack --silent --pack-destination '" + root + "' >/dev/null 2>&1").c_str()) != 0) {
    std::printf("npm pack failed\n");
    return;
  }
  // The same files under package/, as a zip.
  fs::create_directories(root + "/z");
  // This moves the folder, so it has to come after npm pack has read it. The top folder is called
  // "package" because that is how npm lays out its tgz.
  fs::rename(pkg, root + "/z/package");
  std::string zip = root + "/big-plugin.zip";
  if (std::system(("cd '" + root + "/z' && zip -qr '" + zip + "' package").c_str()) != 0) {
    std::printf("zip failed\n");
    return;
  }
  // Both archives go through this one service, tgz first, so the zip run installs a plugin of the
  // same name and version as the one before it.
  Setup s(root + "/install");
  for (const auto& archive : {tgz, zip}) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    // Reset first, then read the baseline: the growth is the later peak minus this resident size.
    // A baseline of 40,960 KiB and a peak of 61,440 KiB print as 20.0 MB.
    resetPeak();
    long before = statusKiB("VmRSS:");
    auto t = Steady::now();
    auto p = s.plugins->install(Plugins::Archive{fd, {}}, archive, "file:" + archive, "");
    double ms = msSince(t);
    long peak = statusKiB("VmHWM:");
    ::close(fd);
    // 2,002 is the 2,000 assets plus package.json and dist/main.js. The archive size is in
    // millions of bytes, the growth in units of 1,024 KiB.
    std::printf("install %-4s %5.1f MB archive, 2,002 files: %7.1f ms, resident growth %5.1f MB%s\n",
                archive.substr(archive.size() - 3) == "zip" ? "zip" : "tgz", double(fs::file_size(archive)) / 1e6, ms,
                double(peak - before) / 1024.0, p ? "" : (" (failed: " + p.error().text() + ")").c_str());
  }
}

void listBench(const std::string& root) {
  Setup s(root + "/list");
  // The installed plugins are written straight into the data folder without going through install;
  // the development ones below lie outside it and are registered with LoadDevFolder.
  for (int i = 0; i < 100; i++) makePlugin(root + "/list/data/plugins/p" + std::to_string(i), "p" + std::to_string(i));
  for (int i = 0; i < 5; i++) {
    std::string dir = root + "/list/dev" + std::to_string(i);
    makePlugin(dir, "dev" + std::to_string(i));
    (void)s.plugins->LoadDevFolder(CallContext::background(), dir);
  }
  std::vector<double> times;
  size_t n = 0;
  for (int i = 0; i < 30; i++) {
    auto t = Steady::now();
    auto all = s.plugins->List(CallContext::background());
    times.push_back(msSince(t));
    n = all ? all->size() : 0;
  }
  std::sort(times.begin(), times.end());
  // With 30 sorted times, index 15 is the upper of the two middle values. The count comes from the
  // last run and is 0 if that call failed; 105 is expected.
  std::printf("List of %zu plugins (100 installed, 5 in development): median %.2f ms, slowest %.2f ms of 30\n", n,
              times[times.size() / 2], times.back());
}

void watchBench(const std::string& root) {
  std::string dir = root + "/watched";
  makePlugin(dir, "watched");
  for (int d = 0; d < 1000; d++)
    for (int f = 0; f < 100; f++)
      writeText(dir + "/node_modules/pkg" + std::to_string(d) + "/f" + std::to_string(f) + ".js", "x");
  // These folders are not under an ignored name, so the watcher has something to watch besides the
  // root and dist.
  for (int d = 0; d < 20; d++) writeText(dir + "/dist/chunks" + std::to_string(d) + "/c.js", "x");
  HeadlessShell shell(HeadlessOptions{});
  FolderWatchOptions o;
  o.ignore = {"node_modules", ".git", "src"};
  auto t = Steady::now();
  auto w = shell.watchFolder(dir, o);
  double ms = msSince(t);
  if (!w) {
    std::printf("watcher failed: %s\n", w.error().text().c_str());
    return;
  }
  // The words in brackets are fixed text; the count is the evidence. Outside node_modules the tree
  // has 22 folders: the root, dist and 20 chunk folders.
  std::printf("watcher start over 100,000 files in node_modules: %.1f ms, %zu folders watched (none inside node_modules)\n",
              ms, (*w)->watchCount());
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tw-bench-plugins-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  installBench(root);
  listBench(root);
  watchBench(root);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
