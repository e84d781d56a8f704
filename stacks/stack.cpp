/*
 * Checks stack definitions, fills in their defaults and turns them into JSON. checkStack is the
 * gate: it takes a parsed stack, uses the name patterns, parseDuration and the template parser to
 * judge it, and returns the first problem as an error. It changes the stack as it goes, so titles,
 * types, the namespace and needsHelm can be relied on only after it has succeeded. The to_json
 * functions keep the output short by leaving out most optional parts that are empty or false.
 */
#include "stacks/stack.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/base/encoding.h"

namespace tw {
namespace {

// Compiled once at start-up; RE2 objects are safe to share between threads.
const RE2 kIdPattern("^[a-z0-9]([-a-z0-9]{0,38}[a-z0-9])?$");
// One character, up to 61 in the middle and one at the end make 63, the limit for a DNS label. A
// dash can stand neither first nor last.
const RE2 kDNSLabel("^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?$");
const RE2 kFieldKey("^[a-zA-Z][a-zA-Z0-9_]*$");
// Takes an optional leading "*." and needs at least one dot; the last label has two characters or
// more. "shop.example.com" and "*.example.com" pass, "localhost" and upper case do not.
const RE2 kDomain("^(\\*\\.)?([a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?\\.)+[a-z0-9][-a-z0-9]{0,61}[a-z0-9]$");
const RE2 kEmail("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$");

// The patterns carry their own anchors.
bool matches(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

// True for empty text too, since no character outside the set is found.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

void addText(OrderedJson& j, const char* key, const std::string& v, bool omitEmpty = true) {
  if (!omitEmpty || !v.empty()) j[key] = v;
}
void addBool(OrderedJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}

}  // namespace

// checkStack accepts only these types and spells the list out again in its error text, so both
// need the same change when a type is added.
const std::vector<std::string> stackFieldTypes = {
    "text", "password", "number", "bool", "select", "domain", "email", "ingressClass", "clusterIssuer",
    "storageClass",
};

bool matchesIdPattern(std::string_view s) { return matches(kIdPattern, s); }
bool matchesDNSLabel(std::string_view s) { return matches(kDNSLabel, s); }
bool matchesFieldKey(std::string_view s) { return matches(kFieldKey, s); }
bool matchesDomain(std::string_view s) { return matches(kDomain, s); }
bool matchesEmail(std::string_view s) { return matches(kEmail, s); }

// The pointer leads into fields and goes stale when that vector changes; an unknown key gives
// null.
const StackField* Stack::field(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  return nullptr;
}

// Relies on checkStack having made sure there is exactly one source. Before that, a component with
// none at all reads as "manifest".
std::string StackComponent::kind() const {
  if (helm) return "helm";
  if (!urls.empty()) return "urls";
  return "manifest";
}

std::string StackComponent::source() const {
  if (helm) {
    std::string s = helm->repo.empty() ? "" : helm->repo + " ";
    s += helm->chart;
    if (!helm->version.empty()) s += " " + helm->version;
    return s;
  }
  if (!urls.empty()) {
    std::string s;
    for (size_t i = 0; i < urls.size(); i++) s += (i ? "\n" : "") + urls[i];
    return s;
  }
  return "manifest";
}

// Key and label are written even when empty, the rest only when set, so a reader must take a
// missing flag as false.
void to_json(OrderedJson& j, const StackField& f) {
  j = OrderedJson::object();
  j["key"] = f.key;
  j["label"] = f.label;
  addText(j, "type", f.type);
  addText(j, "default", f.defaultValue);
  addText(j, "hint", f.hint);
  addText(j, "placeholder", f.placeholder);
  if (!f.options.empty()) j["options"] = f.options;
  addText(j, "section", f.section);
  addText(j, "showIf", f.showIf);
  addText(j, "pattern", f.pattern);
  addBool(j, "required", f.required);
  addBool(j, "generate", f.generate);
  addBool(j, "advanced", f.advanced);
}

void to_json(OrderedJson& j, const StackHelm& h) {
  j = OrderedJson::object();
  addText(j, "repo", h.repo);
  j["chart"] = h.chart;
  addText(j, "version", h.version);
  addText(j, "values", h.values);
}

void to_json(OrderedJson& j, const StackComponent& c) {
  j = OrderedJson::object();
  j["name"] = c.name;
  addText(j, "title", c.title);
  addText(j, "when", c.when);
  addText(j, "namespace", c.ns);
  if (c.helm) j["helm"] = *c.helm;
  if (!c.urls.empty()) j["urls"] = c.urls;
  addText(j, "manifest", c.manifest);
  addBool(j, "noWait", c.noWait);
  addBool(j, "noTemplate", c.noTemplate);
  addText(j, "timeout", c.timeout);
}

// "password" is the key of a password field, as checkStack demands, and not the secret value
// itself.
void to_json(OrderedJson& j, const StackAccess& a) {
  j = OrderedJson::object();
  j["label"] = a.label;
  j["service"] = a.service;
  j["port"] = a.port;
  addText(j, "scheme", a.scheme);
  addText(j, "path", a.path);
  addText(j, "domain", a.domain);
  addText(j, "tls", a.tls);
  addBool(j, "noOpen", a.noOpen);
  addText(j, "user", a.user);
  addText(j, "password", a.password);
  addText(j, "passwordSecret", a.passwordSecret);
}

void to_json(OrderedJson& j, const Stack& s) {
  j = OrderedJson::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["category"] = s.category;
  j["description"] = s.description;
  j["namespace"] = s.ns;
  addText(j, "requires", s.requires_);
  if (!s.tags.empty()) j["tags"] = s.tags;
  if (!s.fields.empty()) j["fields"] = s.fields;
  // Written even when empty, as [], while tags, fields and access are dropped.
  j["components"] = s.components.empty() ? OrderedJson::array() : OrderedJson(s.components);
  if (!s.access.empty()) j["access"] = s.access;
  addText(j, "notes", s.notes);
  addText(j, "source", s.source);
  addBool(j, "needsHelm", s.needsHelm);
}

// Reads a sign and then one or more number and unit pairs, adding them up in nanoseconds. For
// "1.5h", whole is 1, frac 5 and scale 10, so the sum is 3600000000000 + 5 * 360000000000 =
// 5400000000000, or 90 minutes.
Result<std::chrono::nanoseconds> parseDuration(std::string_view in) {
  auto bad = [&] { return Err("time: invalid duration " + quote(in)); };
  std::string_view s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, also as "+0" or "-0"; "5" fails further down
  // for its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  // Microseconds have three spellings with the same factor: plain "us" and two non-ASCII ones
  // written as bytes.
  static const std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},           {"us", 1000},          {"\xc2\xb5s", 1000}, {"\xce\xbcs", 1000},
      {"ms", 1000000},     {"s", 1000000000ull},  {"m", 60000000000ull}, {"h", 3600000000000ull},
  };
  uint64_t total = 0;
  // This is the size of the lowest int64 value, one more than the highest, so the limit while
  // summing fits negative durations; positive ones get a tighter check at the end.
  const uint64_t kMax = uint64_t(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad();
    uint64_t whole = 0;
    size_t i = 0;
    bool pre = false, post = false, overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying. The flag stays set while the remaining digits are read, so a
      // later wrapped value of whole cannot hide the overflow.
      if (whole > (kMax - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMax) overflow = true;
      i++;
      pre = true;
    }
    if (overflow) return bad();
    uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits beyond what frac can hold are read but ignored, and scale stays in step with the
        // digits kept, so a very long fraction loses only precision.
        if (frac < (uint64_t(1) << 60) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        i++;
        post = true;
      }
    }
    // Digits on one side of the dot are enough: ".5s" and "5.s" pass, "." alone does not.
    if (!pre && !post) return bad();
    // The unit runs up to the next digit or dot, which splits "1h30m" into "h" and "m". In
    // "1h-30m" it would be "h-", an unknown unit, so a sign can stand only at the very front.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unitText = s.substr(i, u - i);
    if (unitText.empty()) return Err("time: missing unit in duration " + quote(in));
    uint64_t unit = 0;
    for (const auto& [name, ns] : kUnits)
      if (name == unitText) unit = ns;
    if (!unit) return Err("time: unknown unit " + quote(unitText) + " in duration " + quote(in));
    // Dividing first keeps the multiplication on the next line from wrapping.
    if (whole > kMax / unit) return bad();
    uint64_t v = whole * unit;
    // The cast cuts off parts of a nanosecond, so "0.5ns" adds nothing.
    if (frac) v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
    total += v;
    if (v > kMax || total > kMax) return bad();
    s.remove_prefix(u);
  }
  if (!neg && total > kMax - 1) return bad();
  // Subtracting 1 before the cast and again after negating reaches the lowest int64 without
  // overflow. It also works for "-0s": total - 1 wraps, the cast gives -1, and 1 - 1 is 0.
  int64_t n = neg ? -static_cast<int64_t>(total - 1) - 1 : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(n);
}

// Edits s in place while checking, so after an error some defaults may be filled in and others
// not. Fields come first because components and access entries refer to them by key.
Status checkStack(Stack& s) {
  if (!matchesIdPattern(s.id)) return Err("id " + quote(s.id) + ": use lowercase letters, digits and dashes, up to 40");
  if (blank(s.name)) return Err("give the stack a name");
  if (s.category.empty()) s.category = "Other";
  // An id that passed its pattern is at most 40 characters and also a valid label, so this default
  // cannot fail the next check.
  if (s.ns.empty()) s.ns = s.id;
  if (!matchesDNSLabel(s.ns)) return Err("namespace " + quote(s.ns) + " is not a valid name");

  // The pointers lead into s.fields, so that vector must not grow or shrink for the rest of this
  // function.
  std::map<std::string, const StackField*> known;
  for (auto& f : s.fields) {
    if (!matchesFieldKey(f.key))
      return Err("field key " + quote(f.key) + ": use letters, digits and _, starting with a letter");
    if (f.key == "Namespace" || f.key == "Stack") return Err("field key " + quote(f.key) + " is taken by the app");
    if (known.count(f.key)) return Err("field " + quote(f.key) + " is there twice");
    if (f.type.empty()) f.type = "text";
    if (std::find(stackFieldTypes.begin(), stackFieldTypes.end(), f.type) == stackFieldTypes.end())
      return Err("field " + quote(f.key) + ": type " + quote(f.type) +
                 " is not text, password, number, bool, select, domain, email, ingressClass, clusterIssuer or storageClass");
    if (f.type == "select" && f.options.empty()) return Err("field " + quote(f.key) + ": a select needs options");
    if (!f.pattern.empty()) {
      // Compiled only to find mistakes early; Quiet keeps RE2 from logging them, as the error goes
      // to the caller.
      RE2 re(f.pattern, RE2::Quiet);
      if (!re.ok()) return Err("field " + quote(f.key) + ": pattern: " + re.error());
    }
    if (f.label.empty()) f.label = f.key;
    known[f.key] = &f;
  }
  // A second pass, because showIf may name a field that is declared later. A field cannot depend
  // on itself.
  for (const auto& f : s.fields) {
    if (!f.showIf.empty() && (f.showIf == f.key || !known.count(f.showIf)))
      return Err("field " + quote(f.key) + ": showIf must name another field");
  }
  // An unknown key gives empty text, so one comparison with the wanted type rejects both a missing
  // field and one of the wrong type.
  auto typeOf = [&](const std::string& key) -> std::string {
    auto it = known.find(key);
    return it == known.end() ? "" : it->second->type;
  };

  if (s.components.empty()) return Err("a stack needs components");
  std::map<std::string, bool> names;
  for (auto& c : s.components) {
    // Helm release names end at 53 characters, ten fewer than the label pattern allows, hence the
    // extra size check.
    if (!matchesDNSLabel(c.name) || c.name.size() > 53)
      return Err("component name " + quote(c.name) + ": use lowercase letters, digits and dashes, up to 53");
    if (names.count(c.name)) return Err("component " + quote(c.name) + " is there twice");
    names[c.name] = true;
    if (c.title.empty()) c.title = c.name;
    std::string q = quote(c.name);
    if (c.helm) {
      if (c.helm->chart.empty()) return Err("component " + q + ": give the chart");
      if (c.helm->repo.empty() && c.helm->chart.rfind("oci://", 0) != 0)
        return Err("component " + q + ": give the chart's repo, or an oci:// chart");
      // Both reach helm's command line, where a leading "-" would read as an option.
      if (c.helm->chart[0] == '-' || (!c.helm->repo.empty() && c.helm->repo[0] == '-'))
        return Err("component " + q + ": the chart and repo cannot begin with -");
      s.needsHelm = true;
    }
    // A manifest of nothing but white space counts as absent, so it neither serves as the only
    // source nor clashes with another one.
    int sources = (c.helm ? 1 : 0) + (c.urls.empty() ? 0 : 1) + (blank(c.manifest) ? 0 : 1);
    if (sources != 1) return Err("component " + q + ": give one of helm, urls or manifest");
    if (!c.when.empty() && typeOf(c.when) != "bool") return Err("component " + q + ": when must name a bool field");
    // The result is thrown away; the timeout stays as text in the component.
    if (!c.timeout.empty() && !parseDuration(c.timeout).ok())
      return Err("component " + q + ": timeout " + quote(c.timeout) + " is not a duration like 10m");
    // With noTemplate set, braces in the texts are ordinary characters, so parsing them could
    // refuse a valid manifest.
    if (!c.noTemplate) {
      // Chart and repo are not in this list, so template mistakes in them are not looked for here.
      std::vector<const std::string*> texts{&c.manifest, &c.ns};
      for (const auto& u : c.urls) texts.push_back(&u);
      if (c.helm) {
        texts.push_back(&c.helm->values);
        texts.push_back(&c.helm->version);
      }
      for (const std::string* t : texts) {
        auto parsed = parseStackTemplate(c.name, *t);
        if (!parsed) return Err("component " + q + ": " + parsed.error().text());
      }
    }
  }

  for (const auto& a : s.access) {
    std::string q = quote(a.label);
    if (a.service.empty() || a.port <= 0) return Err("access " + q + ": give the service and its port");
    if (!a.password.empty() && typeOf(a.password) != "password")
      return Err("access " + q + ": password must name a password field");
    // Only the slash between the two parts is required at this point; whether the Secret exists is
    // not looked up.
    if (!a.passwordSecret.empty() && a.passwordSecret.find('/') == std::string::npos)
      return Err("access " + q + ": passwordSecret is secret/key");
    if (!a.domain.empty() && typeOf(a.domain) != "domain") return Err("access " + q + ": domain must name a domain field");
    if (a.noOpen && a.domain.empty()) return Err("access " + q + ": noOpen needs a domain");
    if (!a.tls.empty() && typeOf(a.tls) != "clusterIssuer")
      return Err("access " + q + ": tls must name a clusterIssuer field");
    // Empty texts go through the parser as well, so no case is needed for entries without a scheme
    // or path.
    for (const std::string* t : {&a.scheme, &a.path}) {
      auto parsed = parseStackTemplate("access", *t);
      if (!parsed) return Err("access " + q + ": " + parsed.error().text());
    }
  }
  if (auto parsed = parseStackTemplate("notes", s.notes); !parsed) return Err("notes: " + parsed.error().text());
  return Ok();
}

}  // namespace tw
