// The rendering of a stack's components for a plan, and its public links.
#include <stdexcept>

#include "platform/base/encoding.h"
#include "platform/base/yaml.h"
#include "stacks/stack.h"

namespace tw {
namespace {

// Reads a stack request from JSON, renders a stack's components into what a plan shows, and
// derives the stack's links from its values. planStack and stackLinks both build a TemplateData
// first and pass texts through renderStackTemplate with it. A component that fails keeps its place
// in the result with the reason in its error, so one bad template does not hide the rest. The
// to_json functions write the plan and the links out.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

}  // namespace

// The first wrong type ends the read with an error that names the key: a port given as the number
// 80 under values yields "values.port: want text".
Result<StackRequest> stackRequestFromJson(const Json& j) {
  if (!j.is_object()) return Err("a stack request is an object");
  Reader r(j, true);
  StackRequest req;
  TW_ASSIGN(auto stack, r.optionalString("stack"));
  TW_ASSIGN(auto ns, r.optionalString("namespace"));
  req.stack = stack.value_or("");
  req.ns = ns.value_or("");
  for (const char* key : {"values", "overrides"}) {
    const Json* m = r.find(key);
    // An absent map and a null one both leave the request's map empty.
    if (!m || m->is_null()) continue;
    if (!m->is_object()) return Err(std::string(key) + ": want an object of texts");
    auto& dst = std::string_view(key) == "values" ? req.values : req.overrides;
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it->is_string()) return Err(std::string(key) + "." + it.key() + ": want text");
      dst[it.key()] = it->get<std::string>();
    }
  }
  return req;
}

// The JSON library's conversion hook returns nothing, so a failure has to leave as an exception. r
// is assigned only once the whole request has been read.
void from_json(const Json& j, StackRequest& r) {
  auto req = stackRequestFromJson(j);
  if (!req) throw std::invalid_argument(req.error().text());
  r = std::move(req).value();
}

void to_json(OrderedJson& j, const PlannedComponent& c) {
  j = OrderedJson::object();
  j["name"] = c.name;
  j["title"] = c.title;
  j["kind"] = c.kind;
  j["source"] = c.source;
  j["namespace"] = c.ns;
  j["content"] = c.content;
  // The flags and the error are written only when set; a reader must take a missing key as false
  // or as no error.
  if (c.overridden) j["overridden"] = true;
  if (c.skipped) j["skipped"] = true;
  if (!c.error.empty()) j["error"] = c.error;
}

void to_json(OrderedJson& j, const StackPlan& p) {
  j = OrderedJson::object();
  // Empty containers are spelled out as {} or [], so the type of each key is the same with and
  // without entries.
  j["values"] = p.values.empty() ? OrderedJson::object() : OrderedJson(p.values);
  j["fieldErrors"] = p.fieldErrors.empty() ? OrderedJson::object() : OrderedJson(p.fieldErrors);
  j["components"] = p.components.empty() ? OrderedJson::array() : OrderedJson(p.components);
  j["warnings"] = p.warnings.empty() ? OrderedJson::array() : OrderedJson(p.warnings);
  j["helmMissing"] = p.helmMissing;
  if (p.installed) j["installed"] = *p.installed;
}

void to_json(OrderedJson& j, const StackLink& l) {
  j = OrderedJson::object();
  j["label"] = l.label;
  j["url"] = l.url;
  if (l.copy) j["copy"] = true;
}

// Returns one entry for each component in the stack's order, including those skipped or failed.
std::vector<PlannedComponent> planStack(const std::string& ns, const StackValues& values,
                                        const std::map<std::string, std::string>& overrides,
                                        const Stack& s) {
  TemplateData data = templateData(ns, s, values);
  std::vector<PlannedComponent> out;
  out.reserve(s.components.size());
  for (const auto& c : s.components) {
    PlannedComponent p;
    p.name = c.name;
    p.title = c.title;
    p.kind = c.kind();
    p.source = c.source();
    p.ns = ns;
    // This moves p away, so p must not be used afterwards; both early exits continue right after
    // the call.
    auto finish = [&] { out.push_back(std::move(p)); };
    if (!c.when.empty()) {
      auto it = values.find(c.when);
      // Only the exact text "true" switches the component on; "True" or a missing value skips it.
      if (it == values.end() || it->second != "true") {
        p.skipped = true;
        finish();
        continue;
      }
    }
    // The component's own namespace replaces the request's only when it renders to a valid label.
    // Otherwise the component ends here, before its content is rendered or an override is looked
    // up.
    if (!c.ns.empty()) {
      auto rendered = renderStackTemplate(c.name, c.ns, data);
      if (!rendered) {
        p.error = rendered.error().text();
      } else if (!matchesDNSLabel(*rendered)) {
        p.error = "namespace " + quote(*rendered) + " is not a valid name";
      } else {
        p.ns = *rendered;
      }
      if (!p.error.empty()) {
        finish();
        continue;
      }
    }
    if (c.helm) {
      auto values = renderStackTemplate(c.name, c.helm->values, data);
      if (!values) {
        p.error = values.error().text();
      } else {
        p.content = std::move(values).value();
        if (!c.helm->version.empty()) {
          auto version = renderStackTemplate(c.name, c.helm->version, data);
          if (!version) {
            p.error = version.error().text();
          } else if (!version->empty() && ((*version)[0] == '-' ||
                                           version->find_first_of(" \t\n\r\v\f") != std::string::npos)) {
            // The version is an argument of helm's command line.
            p.error = "the chart version " + quote(*version) + " cannot begin with - or hold white space";
          } else if (size_t at = p.source.find(c.helm->version); at != std::string::npos) {
            // The source is searched for the version's unrendered text, and its first occurrence
            // gives way to the rendered one. A source without that text stays as it is.
            p.source.replace(at, c.helm->version.size(), *version);
          }
        }
      }
    } else if (!c.urls.empty()) {
      std::vector<std::string> urls;
      for (const auto& u : c.urls) {
        if (c.noTemplate) {
          urls.push_back(std::string(u));
        } else {
          auto r = renderStackTemplate(c.name, u, data);
          if (!r) {
            // The URLs rendered before the failure are still joined into the source below.
            p.error = r.error().text();
            break;
          }
          urls.push_back(*r);
        }
        std::string& last = urls.back();
        size_t b = last.find_first_not_of(" \t\n\r\v\f");
        size_t e = last.find_last_not_of(" \t\n\r\v\f");
        // Trims both ends: for " a b " b is 1 and e is 3, which keeps the three characters "a b".
        // White space alone becomes an empty text.
        last = b == std::string::npos ? "" : last.substr(b, e - b + 1);
      }
      p.source.clear();
      for (size_t i = 0; i < urls.size(); i++) p.source += (i ? "\n" : "") + urls[i];
    } else if (c.noTemplate) {
      p.content = c.manifest;
    } else {
      auto r = renderStackTemplate(c.name, c.manifest, data);
      if (r) p.content = std::move(r).value();
      else p.error = r.error().text();
    }
    if (p.kind != "urls") {
      if (auto it = overrides.find(c.name); it != overrides.end()) {
        // The override is taken word for word, without template rendering.
        p.content = it->second;
        p.overridden = true;
        p.error.clear();
      }
    }
    // Overrides are parsed too. The loop stops at the first invalid document, so the error
    // describes that one.
    if (p.error.empty() && p.kind != "urls" && !blank(p.content)) {
      for (const auto& doc : splitYAMLDocs(p.content)) {
        auto parsed = parseYaml(doc);
        if (!parsed) {
          p.error = "invalid YAML: " + parsed.error().text();
          break;
        }
      }
    }
    finish();
  }
  return out;
}

std::vector<StackLink> stackLinks(const StackValues& values, const Stack& s) {
  std::vector<StackLink> links;
  TemplateData data = templateData("", s, values);
  auto valueOf = [&](const std::string& key) -> std::string {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  };
  for (const auto& a : s.access) {
    if (a.domain.empty()) continue;
    std::string domain = valueOf(a.domain);
    if (domain.empty()) continue;
    // Two things are needed for https: a tls key on the access entry and a non-empty value under
    // it.
    std::string scheme = !a.tls.empty() && !valueOf(a.tls).empty() ? "https" : "http";
    std::string path = renderStackTemplate("path", a.path, data).value_or("");
    links.push_back(StackLink{a.label, scheme + "://" + domain + path, a.noOpen});
  }
  return links;
}

}  // namespace tw
