// A growable byte buffer in its own mapping: growing moves page tables (mremap), never
// bytes, and the pages are offered as huge pages, so a 128 MB response costs neither a
// copy nor tens of thousands of page faults. The bytes past size() are zero, which gives
// simdjson the padding it reads past the end.
#pragma once

#include <sys/mman.h>

#include <cstring>
#include <string_view>

namespace tw::kube::internal {

class MappedBuffer {
 public:
  static constexpr size_t kPadding = 64;

  MappedBuffer() = default;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer() {
    if (p_) munmap(p_, cap_);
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
    size_t cap = cap_ ? cap_ : (size_t(1) << 21);
    while (cap < need) cap *= 2;
    void* np;
    if (!p_) {
      np = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
      np = mremap(p_, cap_, cap, MREMAP_MAYMOVE);
    }
    if (np == MAP_FAILED) return false;
    madvise(np, cap, MADV_HUGEPAGE);
    p_ = static_cast<char*>(np);
    cap_ = cap;
    return true;
  }

  char* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace tw::kube::internal
