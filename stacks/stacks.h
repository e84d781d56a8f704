// The `Stacks` service: the catalogue of installable stacks (the built-in templates
// and the user's files in the data folder's "stacks" folder), reading, checking,
// saving and deleting user templates.
//
//   Stacks stacks(kube);                 // once, at start-up
//   stacks.bindTo(bridge);               // "Stacks.Catalog", "Stacks.Save", …
//   TW_ASSIGN(Stack s, stacks.find("prometheus"));
//
// Nothing is cached and no lock is taken: every call reads the embedded files and the
// folder afresh; a user file with a built-in id takes the built-in's place.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/kube.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/shell/bridge.h"
#include "stacks/stack.h"

namespace tw {

struct StackCatalog {
  std::vector<Stack> stacks;
  std::vector<std::string> errors;
  std::string folder;
  bool helmInstalled = false;
};
void to_json(OrderedJson& j, const StackCatalog& c);

class Stacks {
 public:
  explicit Stacks(Kube& kube) : kube_(kube) {}
  void bindTo(Bridge& b);

  StackCatalog Catalog(const CallContext& ctx);
  Result<std::string> Source(const CallContext& ctx, std::string id);
  Result<Stack> Check(const CallContext& ctx, std::string text);
  Result<Stack> Save(const CallContext& ctx, std::string text, std::string previousId);
  Status Delete(const CallContext& ctx, std::string id);
  Status Reveal(const CallContext& ctx);

  // The catalogue entry with that id.
  Result<Stack> find(const std::string& id);
  // The user stacks folder (whether or not it exists).
  std::string folder() const;

  // Opens a folder in the system's file browser (the window shell's, set at start-up).
  std::function<Status(const std::string&)> openFolder;
  // Whether helm is on the search path (tests replace it).
  std::function<bool()> helmFound;

 private:
  StackCatalog catalog();
  Kube& kube_;
};

}  // namespace tw
