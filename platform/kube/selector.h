// Label selectors as the API server reads them: the text form of `-l`
// ("app=web,tier!=db,env in (a,b),!legacy,gen>2") and the object form of workloads,
// services' owners and disruption budgets ({matchLabels, matchExpressions}).
//
//   TW_ASSIGN(Selector s, parseLabelSelector("app=web,env in (prod)"));
//   TW_ASSIGN(Selector d, selectorFromObject(deployment["spec"]["selector"]));
//   if (d.matches(pod.labels())) ...
//
// Of an object: absent (null) selects nothing, {} selects everything, a bad key, value
// or operator is an error. Keys and values compare as bytes, so any text is safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw::kube {

struct Requirement {
  enum class Op { Exists, NotExists, Equals, NotEquals, In, NotIn, Greater, Less };
  std::string key;
  Op op = Op::Exists;
  std::vector<std::string> values;
};

using Labels = std::map<std::string, std::string>;

class Selector {
 public:
  // No requirement: everything, unless made to select nothing.
  bool empty() const { return reqs_.empty() && !nothing_; }
  bool selectsNothing() const { return nothing_; }
  bool matches(const Labels& labels) const;
  const std::vector<Requirement>& requirements() const { return reqs_; }
  static Selector nothing() {
    Selector s;
    s.nothing_ = true;
    return s;
  }

  std::vector<Requirement> reqs_;

 private:
  bool nothing_ = false;
};

// Errors read as a server's ("unable to parse requirement: ...").
Result<Selector> parseLabelSelector(std::string_view text);
// A LabelSelector object; null or absent (a discarded Json) selects nothing.
Result<Selector> selectorFromObject(const Json& selector);

}  // namespace tw::kube
