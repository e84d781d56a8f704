// Field selectors and selector texts of the in-memory cluster; label selectors are
// the shared ones of selector.h.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/kube/selector.h"

namespace tw::kube::memory {

using kube::Labels;
using kube::parseLabelSelector;
using kube::Requirement;
using kube::Selector;

// "metadata.name=x,spec.nodeName!=y" (=, == and != only; backslash escapes). Fields
// outside `allowed` give "field label not supported: F".
Result<Selector> parseFieldSelector(std::string_view text, const std::vector<std::string>& allowed);

// A label selector object ({matchLabels, matchExpressions}) as selector text.
std::string selectorText(const Labels& matchLabels,
                         const std::vector<Requirement>& expressions = {});

}  // namespace tw::kube::memory
