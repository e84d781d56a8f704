// YAML following Kubernetes' rules, on libyaml.
//
// Reading: YAML 1.1 plain scalars (true/false/yes/no/on/off in any of their usual
// cases, null/~/empty, integers with 0x and 0o forms and sign, floats including .inf
// and .nan); quoted scalars stay strings; anchors and aliases resolved; nesting deeper
// than kMaxYamlDepth is refused.
// Numbers come out as kubectl sends them: a float with a whole value that fits int64
// is an integer (1.0 and 1e3 read as 1 and 1000), integers past int64 are floats, and
// .inf/.nan are errors (JSON has no form for them). Non-string keys become their text
// ("yes" → "true", 0x10 → "16"); merge keys (<<) apply in order; aliased and anchored
// copies share a budget so an alias bomb fails fast.
// Writing: keys sorted, every string quoted that a YAML 1.1 or 1.2 reader would read
// as another type ("true", "0123", "1e3", "null", "", "y", "~", ...).
//
//   TW_ASSIGN(auto docs, parseDocuments(fileText));   // YAML or JSON stream
//   std::string text = toYaml(docs[0]);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw {

constexpr int kMaxYamlDepth = 256;

// One YAML document (the first, when the text holds several) as JSON.
Result<Json> parseYaml(std::string_view text);

// A YAML-or-JSON document stream: JSON when "{" starts the first non-blank text
// within the first 4096 bytes (a sequence of JSON values), else YAML documents split
// at lines that are "---". Empty (null) documents are skipped.
Result<std::vector<Json>> parseDocuments(std::string_view text);

// Block-style YAML with sorted keys; ends with a newline.
std::string toYaml(const Json& value);

// Whether a plain scalar with this text would be read as something other than a string
// by a YAML 1.1 or 1.2 reader (so the emitter must quote it).
bool yamlNeedsQuotes(std::string_view s);

}  // namespace tw
