// Stack templates: the records, the strict reading of their YAML text, their checks,
// the values of a run, and the rendering of a stack's components and public links.
//
//   TW_ASSIGN(Stack s, parseStack(text));             // read strictly, then checkStack
//   auto [values, errors] = resolveValues(&request, nullptr, s);
//   auto components = planStack("shop", values, {}, s);
//
// Everything here is pure apart from generatePassword, which reads the system's
// random source; the compiled patterns are read-only after start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"
#include "stacks/template.h"

namespace tw {

struct StackField {
  std::string key;
  std::string label;
  std::string type;
  std::string defaultValue;  // "default"
  std::string hint;
  std::string placeholder;
  std::vector<std::string> options;
  std::string section;
  std::string showIf;
  std::string pattern;
  bool required = false;
  bool generate = false;
  bool advanced = false;
};

struct StackHelm {
  std::string repo;
  std::string chart;
  std::string version;
  std::string values;
};

struct StackComponent {
  std::string name;
  std::string title;
  std::string when;
  std::string ns;  // "namespace"
  std::optional<StackHelm> helm;
  std::vector<std::string> urls;
  std::string manifest;
  bool noWait = false;
  bool noTemplate = false;
  std::string timeout;

  // Where the component comes from: "repo chart version", the addresses one per
  // line, or "manifest".
  std::string source() const;
  // "helm", "urls" or "manifest".
  std::string kind() const;
};

struct StackAccess {
  std::string label;
  std::string service;
  int64_t port = 0;
  std::string scheme;
  std::string path;
  std::string domain;
  std::string tls;
  bool noOpen = false;
  std::string user;
  std::string password;
  std::string passwordSecret;
};

struct Stack {
  std::string id;
  std::string name;
  std::string category;
  std::string description;
  std::string ns;  // "namespace"
  std::string requires_;  // "requires"
  std::vector<std::string> tags;
  std::vector<StackField> fields;
  std::vector<StackComponent> components;
  std::vector<StackAccess> access;
  std::string notes;
  std::string source;
  bool needsHelm = false;

  const StackField* field(std::string_view key) const;
};

void to_json(OrderedJson& j, const StackField& f);
void to_json(OrderedJson& j, const StackHelm& h);
void to_json(OrderedJson& j, const StackComponent& c);
void to_json(OrderedJson& j, const StackAccess& a);
void to_json(OrderedJson& j, const Stack& s);

// The ten field types, in the order the messages name them.
extern const std::vector<std::string> stackFieldTypes;

// The patterns of ids, DNS labels, field keys, domains and e-mail addresses.
bool matchesIdPattern(std::string_view s);
bool matchesDNSLabel(std::string_view s);
bool matchesFieldKey(std::string_view s);
bool matchesDomain(std::string_view s);
bool matchesEmail(std::string_view s);

// Go's time.ParseDuration: "10m", "1h30m", "-1.5s", "0".
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// Reads the text strictly into a record (unknown or repeated keys are errors, a plain
// scalar where text is expected keeps its written form), then checks it. On any error
// the record is empty.
Result<Stack> parseStack(std::string_view text);
// Checks the record in order, fills in the defaults, and returns the first problem.
Status checkStack(Stack& s);

// ---- values and rendering

using StackValues = std::map<std::string, std::string>;
using FieldErrors = std::map<std::string, std::string>;

// The values of a run: the request's value when it has the key (also empty), else
// the previous one, else the field's default; cleaned and checked per type. Errors
// of fields hidden by their showIf chain are dropped.
std::pair<StackValues, FieldErrors> resolveValues(const StackValues* request, const StackValues* previous,
                                                  const Stack& s);
// 10 characters of the password alphabet, "-", 9 more; holds a lower-case letter,
// an upper-case letter and a digit.
std::string generatePassword();
// The template data of a run: Namespace, Stack and every field (bool fields as
// booleans).
TemplateData templateData(const std::string& ns, const Stack& s, const StackValues& values);
// The documents of a manifest, cut at lines of "---" (empty ones kept).
std::vector<std::string> splitYAMLDocs(std::string_view text);

// ---- plans

struct StackRequest {
  std::string stack;
  std::string ns;  // "namespace"
  StackValues values;
  std::map<std::string, std::string> overrides;
};
Result<StackRequest> stackRequestFromJson(const Json& j);
// For the bridge's argument decoding; throws on a wrong shape.
void from_json(const Json& j, StackRequest& r);

struct PlannedComponent {
  std::string name;
  std::string title;
  std::string kind;
  std::string source;
  std::string ns;  // "namespace"
  std::string content;
  bool overridden = false;
  bool skipped = false;
  std::string error;
};
void to_json(OrderedJson& j, const PlannedComponent& c);

// The page's plan; `installed` is the install record's view, set by Plan.
struct StackPlan {
  StackValues values;
  FieldErrors fieldErrors;
  std::vector<PlannedComponent> components;
  std::vector<std::string> warnings;
  bool helmMissing = false;
  std::optional<OrderedJson> installed;
};
void to_json(OrderedJson& j, const StackPlan& p);

// Every component rendered as it will be installed, in the stack's order.
std::vector<PlannedComponent> planStack(const std::string& ns, const StackValues& values,
                                        const std::map<std::string, std::string>& overrides,
                                        const Stack& s);

// ---- public links

struct StackLink {
  std::string label;
  std::string url;
  bool copy = false;
};
void to_json(OrderedJson& j, const StackLink& l);

// The public addresses of the access pages whose domain field has a value.
std::vector<StackLink> stackLinks(const StackValues& values, const Stack& s);

}  // namespace tw
