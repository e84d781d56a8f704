// Values for tests and benchmarks of the built-in stacks.
#pragma once

#include "stacks/stack.h"

namespace tw {

// A value for every field that has none by default, and the optional ones set.
inline StackValues everythingSet(const Stack& s) {
  StackValues v;
  for (const auto& f : s.fields) {
    if (f.type == "domain") v[f.key] = f.key + ".example.com";
    else if (f.type == "clusterIssuer") v[f.key] = "letsencrypt";
    else if (f.type == "ingressClass") v[f.key] = "nginx";
    else if (f.type == "storageClass") v[f.key] = "fast";
    else if (f.type == "email") v[f.key] = "ops@example.com";
    else if (f.type == "bool") v[f.key] = "true";
    else if (f.type == "password") v[f.key] = "Given-pass-1";
    else if (f.defaultValue.empty()) v[f.key] = "registry.example.com/pg:17";
  }
  return v;
}

}  // namespace tw
