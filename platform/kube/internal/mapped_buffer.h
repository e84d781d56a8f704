// A growable byte buffer that never moves: it reserves address space up front (no
// memory is committed for it) and makes more of it writable as it grows, so readers on
// other threads may hold pointers into it, and growing copies nothing. The pages are
// offered as huge pages, so a 128 MB response costs no tens of thousands of page
// faults. The bytes past size() are zero, which gives simdjson the padding it reads
// past the end.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tw::kube::internal {

class MappedBuffer {
 public:
  static constexpr size_t kPadding = 64;
  static constexpr size_t kReserve = size_t(1) << 36;  // the most it can hold: 64 GB

  MappedBuffer() = default;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer() {
    if (p_) munmap(p_, kReserve);
  }

  // False when memory runs out (the buffer keeps what it had).
  bool append(std::string_view d) {
    if (size_ + d.size() + kPadding > cap_ && !grow(size_ + d.size() + kPadding)) return false;
    std::memcpy(p_ + size_, d.data(), d.size());
    size_ += d.size();
    return true;
  }
  const char* data() const { return p_ ? p_ : ""; }
  size_t size() const { return size_; }
  // Room behind the data, zero filled (at least kPadding once anything was appended).
  size_t capacity() const { return cap_; }
  std::string_view view() const { return {data(), size_}; }

 private:
  bool grow(size_t need) {
    if (need > kReserve) return false;
    if (!p_) {
      void* np = mmap(nullptr, kReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (np == MAP_FAILED) return false;
      madvise(np, kReserve, MADV_HUGEPAGE);
      p_ = static_cast<char*>(np);
    }
    size_t cap = cap_ ? cap_ : (size_t(1) << 21);
    while (cap < need) cap *= 2;
    cap = std::min(cap, kReserve);
    if (mprotect(p_, cap, PROT_READ | PROT_WRITE) != 0) return false;
    cap_ = cap;
    return true;
  }

  char* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace tw::kube::internal
