// Apply plans and the comparable form of objects.
//
// The comparable form is what plans, comparisons and agents see of an object: YAML
// without status, server bookkeeping and two bookkeeping annotations, with Secret
// values masked so that no value is ever shown while changed values still differ.
//
//   std::string before = comparableYAML(live);      // never changes `live`
//   Json copy = obj; maskSecret(copy);               // in place, kind "Secret" only
//   auto digests = hashes({{"password", bytes}});    // 12 lower-case hex per key
//   d.action = planAction(live, obj);                // values compared, not masks
#pragma once

#include <map>
#include <string>

#include "platform/base/json.h"

namespace tw {

// One entry of a plan, in the order the objects stand in the text.
struct ObjectDiff {
  std::string kind;
  std::string ns;  // "namespace" in JSON
  std::string name;
  std::string action;  // "create", "update" or "unchanged"
  std::string before;  // "" for "create"
  std::string after;
};
void to_json(OrderedJson& j, const ObjectDiff& d);

// Per key: the first 6 bytes of the SHA-256 of the value, as 12 lower-case hex.
std::map<std::string, std::string> hashes(const std::map<std::string, std::string>& values);

// Replaces each value under data with "<secret %s>" (digest of the text as carried,
// the base64 form) and under stringData with "<secret, %d characters>" (its byte
// length). Does nothing unless kind is exactly "Secret".
void maskSecret(Json& object);

// Sorted-key block YAML of the masked, trimmed copy; "" when it cannot be written.
std::string comparableYAML(const Json& object);

// The SHA-256 (hex) of the comparable form with Secret values as they are. Masks alone
// cannot decide a plan: two stringData values of one length mask alike. The digest
// tells them apart and shows nothing.
std::string comparableDigest(const Json& object);
// "unchanged" when both comparable forms are the same, values included, else "update".
std::string planAction(const Json& before, const Json& after);

}  // namespace tw
