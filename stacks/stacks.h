// The stack installer (its catalogue and jobs come with the stack subsystem; start-up
// makes it with an empty job map and binds it eighth).
#pragma once

#include "platform/shell/bridge.h"

namespace tw {

class Stacks {
 public:
  void bindTo(Bridge& b) { b.declare("Stacks"); }
};

}  // namespace tw
