#include "core/main.h"

#include <cstdio>

namespace tw {

int tarnwickMain(int, char**) {
  std::fprintf(stderr, "tarnwick: starting\n");
  return 0;
}

}  // namespace tw
