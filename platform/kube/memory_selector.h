// Label and field selectors as the API server parses them (private to the in-memory
// cluster).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace tw::kube::memory {

struct Requirement {
  enum class Op { Exists, NotExists, Equals, NotEquals, In, NotIn, Greater, Less };
  std::string key;
  Op op = Op::Exists;
  std::vector<std::string> values;
};

using Labels = std::map<std::string, std::string>;

class Selector {
 public:
  bool empty() const { return reqs_.empty(); }
  bool matches(const Labels& labels) const;
  const std::vector<Requirement>& requirements() const { return reqs_; }
  std::vector<Requirement> reqs_;
};

// "app=web,tier!=db,env in (a,b),!legacy,gen>2"; errors read as a server's
// ("unable to parse requirement: ...").
Result<Selector> parseLabelSelector(std::string_view text);
// "metadata.name=x,spec.nodeName!=y" (=, == and != only; backslash escapes). Fields
// outside `allowed` give "field label not supported: F".
Result<Selector> parseFieldSelector(std::string_view text, const std::vector<std::string>& allowed);

// A label selector object ({matchLabels, matchExpressions}) as selector text.
std::string selectorText(const Labels& matchLabels,
                         const std::vector<Requirement>& expressions = {});

}  // namespace tw::kube::memory
