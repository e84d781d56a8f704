// Runbooks: Markdown files in the runbook folder matched to objects (matching comes
// with the runbooks subsystem). Start-up makes two: one bound to the page fourth, one
// owned by the agents service.
#pragma once

#include "core/clusters.h"
#include "platform/shell/bridge.h"

namespace tw {

class Runbooks {
 public:
  explicit Runbooks(Clusters& clusters) : clusters_(clusters) {}
  void bindTo(Bridge& b) { b.declare("Runbooks"); }
  Clusters& clusters() { return clusters_; }

 private:
  Clusters& clusters_;
};

}  // namespace tw
