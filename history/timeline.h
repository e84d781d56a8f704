// The change timeline of watched namespaces (its store comes with the history
// subsystem; start-up makes one and initialises it on the data folder).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/base/result.h"

namespace tw {

class Timeline {
 public:
  // Broadcasts "timeline:changed" with the cluster id.
  std::function<void(const std::string& clusterId)> tell;
  // Answers queries for clusters the timeline does not keep (opened snapshots).
  std::function<bool(const std::string& clusterId)> external;

  // Uses the "timeline" folder of the data folder ("" = keep nothing on disk).
  Status init(const std::string& dataDir);
  std::string dir() const;

 private:
  mutable std::mutex mu_;
  std::string dir_;
};

}  // namespace tw
