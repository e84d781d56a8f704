#include "alerts/tray_icon.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/base/files.h"

namespace tw {
namespace {

constexpr int kSize = 32;

double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

bool ink(double x, double y) {
  const double c = kSize / 2.0, r = 14.0;
  double vx[6], vy[6];
  for (int k = 0; k < 6; k++) {
    const double a = M_PI / 2 + k * M_PI / 3;
    vx[k] = c + r * std::cos(a);
    vy[k] = c - r * std::sin(a);
  }
  for (int k = 0; k < 6; k++)
    if (segmentDistance(x, y, vx[k], vy[k], vx[(k + 1) % 6], vy[(k + 1) % 6]) <= 1.1) return true;
  if (std::hypot(x - c, y - c) <= 4.5) return true;
  return std::abs(x - c) <= 1.0 && y >= c - r && y <= c + r;
}

void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::string trayIconPNG() {
  std::string raw;
  for (int y = 0; y < kSize; y++) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < kSize; x++) {
      int hits = 0;  // 4×4 samples per pixel for smooth edges
      for (int sy = 0; sy < 4; sy++)
        for (int sx = 0; sx < 4; sx++) hits += ink(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
      raw.push_back(0);
      raw.push_back(static_cast<char>(hits * 255 / 16));
    }
  }
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
  z.resize(len);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, kSize);
  put32(ihdr, kSize);
  ihdr += std::string("\x08\x04\x00\x00\x00", 5);  // 8 bits, grey + alpha
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

std::string writeTrayIcon(const std::string& dir) {
  if (dir.empty()) return "";
  if (!makeDirs(dir)) return "";
  const std::string path = dir + "/tray.png";
  if (!writeFileAtomic(path, trayIconPNG())) return "";
  return path;
}

}  // namespace tw
