// Reads a list response while its bytes arrive. A scan over each new piece finds the
// items' spans, and worker threads turn finished items into objects meanwhile, so a big
// list is ready a moment after its last byte rather than a full parse later.
//
//   ListReader r;
//   for each piece: buffer.append(piece); r.advance(buffer.data(), buffer.size());
//   TW_ASSIGN(ObjectList list, r.finish(buffer.data(), buffer.size(), buffer.capacity()));
//
// The bytes must not move while the reader works (MappedBuffer's never do), and the
// buffer must have simdjson's padding (zeros) behind its data by the time finish() runs.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/base/result.h"
#include "platform/kube/client.h"
#include "platform/kube/object.h"

namespace tw::kube::internal {

class ListReader {
 public:
  // threads: the most worker threads to start (they start once the list proves big);
  // by default one per core, at most 8. onItems set: the items' texts go to it in
  // batches (see ListOptions::onItems) and the list comes back without items.
  explicit ListReader(std::optional<size_t> threads = std::nullopt, ListItemsFn onItems = nullptr);
  ~ListReader();
  ListReader(const ListReader&) = delete;
  ListReader& operator=(const ListReader&) = delete;

  // The buffer at data now holds size bytes. After a structural error the reader
  // ignores the rest; finish() reports it.
  void advance(const char* data, size_t size);
  // The last byte has come; capacity bytes from data are readable, zeros past size.
  // Waits for the workers and returns the list or the first error.
  Result<ObjectList> finish(const char* data, size_t size, size_t capacity);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole list text at once (copied behind padding), read as above.
Result<ObjectList> readList(std::string_view json, ListItemsFn onItems = nullptr);

}  // namespace tw::kube::internal
