// Helm releases read from cluster storage and their rollback (methods come with the
// change-safety subsystem; start-up makes and binds the service third).
#pragma once

#include "platform/shell/bridge.h"

namespace tw {

class Helm {
 public:
  void bindTo(Bridge& b) { b.declare("Helm"); }
};

}  // namespace tw
