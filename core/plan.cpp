/*
 * Reduces Kubernetes objects to a form in which only meaningful differences remain, and decides
 * from it whether applying one would change anything. Both the readable YAML and the digest come
 * from the same trimming of a copy; they differ only in whether Secret values are masked first.
 * The plan's decision uses the unmasked digest, the text meant for display the masked YAML.
 */
#include "core/plan.h"

#include "platform/base/encoding.h"
#include "platform/base/yaml.h"

namespace tw {

void to_json(OrderedJson& j, const ObjectDiff& d) {
  j = OrderedJson::object();
  j["kind"] = d.kind;
  j["namespace"] = d.ns;
  j["name"] = d.name;
  j["action"] = d.action;
  j["before"] = d.before;
  j["after"] = d.after;
}

namespace {

std::string digest12(std::string_view bytes) { return hexEncode(sha256(bytes).substr(0, 6)); }

// A value's text: strings as they are, anything else in its plain printed form.
std::string plainText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // A null is masked like any other text, so under stringData it reads "<secret, 5 characters>".
  if (v.is_null()) return "<nil>";
  return dump(v);
}

}  // namespace

std::map<std::string, std::string> hashes(const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : values) out.emplace(k, digest12(v));
  return out;
}

void maskSecret(Json& object) {
  if (!object.is_object()) return;
  auto kind = object.find("kind");
  // A missing or non-string kind counts as not a Secret, and the object is left as it is.
  if (kind == object.end() || !kind->is_string() || kind->get<std::string>() != "Secret") return;
  for (const char* field : {"data", "stringData"}) {
    auto it = object.find(field);
    if (it == object.end() || !it->is_object()) continue;
    const bool isData = std::string_view(field) == "data";
    Json masked = Json::object();
    for (auto e = it->begin(); e != it->end(); ++e) {
      std::string text = plainText(e.value());
      masked[e.key()] = isData ? "<secret " + digest12(text) + ">"
                               : "<secret, " + std::to_string(text.size()) + " characters>";
    }
    *it = std::move(masked);
  }
}

namespace {

std::string comparable(const Json& object, bool mask) {
  try {
    // All trimming and masking happens on this copy, so the caller's object keeps its status and
    // values.
    Json c = object;
    if (c.is_object()) {
      c.erase("status");
      auto md = c.find("metadata");
      if (md != c.end() && md->is_object()) {
        for (const char* k :
             {"managedFields", "resourceVersion", "uid", "creationTimestamp", "generation", "selfLink"})
          md->erase(k);
        auto an = md->find("annotations");
        if (an != md->end() && an->is_object()) {
          bool allText = true;
          for (const auto& v : *an)
            if (!v.is_string()) allText = false;
          if (allText) {
            // kubectl stores the applied manifest in this annotation as one string, which
            // maskSecret does not look into.
            an->erase("kubectl.kubernetes.io/last-applied-configuration");
            an->erase("deployment.kubernetes.io/revision");
            // An object whose only annotations were these two must compare equal to one that has
            // none.
            if (an->empty()) md->erase("annotations");
          }
        }
      }
      if (mask) maskSecret(c);
    }
    return toYaml(c);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

std::string comparableYAML(const Json& object) { return comparable(object, true); }

std::string comparableDigest(const Json& object) { return hexEncode(sha256(comparable(object, false))); }

std::string planAction(const Json& before, const Json& after) {
  return comparableDigest(before) == comparableDigest(after) ? "unchanged" : "update";
}

}  // namespace tw
