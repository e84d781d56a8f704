/*
 * Compares one object across several clusters: each copy is read in its own thread, flattened into
 * a map from field name to short text, and the maps are merged into rows that say whether the
 * found copies differ. Kinds with a known shape get chosen fields; other kinds, and objects whose
 * shape does not fit, get a flat walk of spec and data. The JSON helpers throw on a wrong type,
 * and compareFields turns that into the flat walk. Masked secret values are listed by field name
 * beside the map, so that rows mark them instead of comparing them.
 */
#include "history/compare.h"

#include <algorithm>
#include <set>
#include <thread>

#include "core/plan.h"
#include "history/detect.h"
#include "platform/base/encoding.h"

namespace tw {

namespace {

// Stands in a row for a field that a found object lacks. compareRows also tests for this text to
// count missing values.
const std::string kDash = "\u2014";

// "<secret " and 12 lower-case hex and ">": the mask an opened snapshot keeps in place
// of a value. Its digest is keyed per file, so it matches nothing outside the file.
bool isMasked(std::string_view v) {
  constexpr std::string_view head = "<secret ";
  // The 13 is the 12 digits plus the closing bracket, so a mask is exactly 21 bytes long; the size
  // test comes first and keeps the later substr and back calls in range.
  if (v.size() != head.size() + 13 || v.substr(0, head.size()) != head || v.back() != '>') return false;
  for (char c : v.substr(head.size(), 12))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\n\r\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The limit n counts bytes, not characters, and the ellipsis is added on top of it, so a shortened
// text can be a little longer than n.
std::string cut(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  return std::string(cutUTF8(s, n)) + "\u2026";
}

std::string str(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  return it->get<std::string>();  // a wrong type throws: the typed reading failed
}

// Returns a reference into o, or to a shared static null when the key is absent, so calls can be
// chained through missing levels without checks. The caller must keep o alive. A present scalar
// throws, which sends compareFields to the generic reading.
const Json& sub(const Json& o, const char* key) {
  static const Json nothing;
  if (!o.is_object()) return nothing;
  auto it = o.find(key);
  if (it == o.end()) return nothing;
  if (!it->is_null() && !it->is_object() && !it->is_array())
    throw Json::type_error::create(302, std::string(key) + " has the wrong type", &*it);
  return *it;
}

std::string plain(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return dump(v);
}

// A target port may be a number or a port name: 8080 gives "8080", "http" stays "http", and null
// gives "0".
std::string portText(const Json& p) {
  if (p.is_string()) return p.get<std::string>();
  if (p.is_number_integer()) return std::to_string(p.get<int64_t>());
  return p.is_null() ? "0" : plain(p);
}

// Each label becomes its own row, such as "label app", so one changed label does not mark the
// others as different.
void addLabels(FieldMap& out, const Json& object) {
  const Json& labels = sub(sub(object, "metadata"), "labels");
  if (!labels.is_object()) return;
  for (auto it = labels.begin(); it != labels.end(); ++it) out["label " + it.key()] = plain(it.value());
}

// Builds paths such as "spec.ports[0].port", one entry per leaf. Empty objects and arrays leave no
// entry, and a null leaf reads "<nil>".
void walk(FieldMap& out, const Json& v, const std::string& path) {
  // Bounds the map for very large objects: the test runs before each insert, so at most 301
  // entries are made and the rest of the tree is skipped.
  if (out.size() > 300) return;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) walk(out, it.value(), path + "." + it.key());
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); i++) walk(out, v[i], path + "[" + std::to_string(i) + "]");
  } else {
    out[path] = cut(trim(plain(v)), 120);
  }
}

// Prefixes each field with the container's name, as in "web: image", so containers are matched
// between clusters by name and not by position. fieldRank relies on the ": " separator.
void containerFields(FieldMap& out, const Json& c) {
  const std::string p = str(c, "name") + ": ";
  out[p + "image"] = str(c, "image");
  out[p + "resources"] = resourcesLine(sub(c, "resources"));
  std::string cmd;
  for (const char* f : {"command", "args"}) {
    const Json& l = sub(c, f);
    if (!l.is_array()) continue;
    // Command and arguments run together into one line: ["sh", "-c"] with ["run"] gives "sh -c
    // run". A non-string element throws.
    for (const auto& a : l) cmd += (cmd.empty() ? "" : " ") + a.get<std::string>();
  }
  // The list checks keep the row when the lists have elements but the joined text is empty, as
  // with a single empty string.
  if (!cmd.empty() || (sub(c, "command").is_array() && !sub(c, "command").empty()) ||
      (sub(c, "args").is_array() && !sub(c, "args").empty()))
    out[p + "command"] = cut(trim(cmd), 160);
  const Json& ports = sub(c, "ports");
  if (ports.is_array() && !ports.empty()) {
    std::string t;
    for (const auto& port : ports) {
      int64_t n = port.value("containerPort", int64_t(0));
      std::string proto = str(port, "protocol");
      // A missing protocol is shown as TCP, the Kubernetes default, so a copy that spells it out
      // equals one that does not: both read "8080/TCP".
      t += (t.empty() ? "" : ", ") + std::to_string(n) + "/" + (proto.empty() ? "TCP" : proto);
    }
    out[p + "ports"] = t;
  }
  const Json& env = sub(c, "env");
  if (env.is_array()) {
    for (const auto& e : env) {
      std::string text;
      const Json& from = sub(e, "valueFrom");
      // A referenced value is described by its source, such as "from secret db/password"; the
      // reference is not followed, so only the names are compared.
      if (from.is_object()) {
        if (const Json& s = sub(from, "secretKeyRef"); s.is_object())
          text = "from secret " + str(s, "name") + "/" + str(s, "key");
        else if (const Json& m = sub(from, "configMapKeyRef"); m.is_object())
          text = "from config map " + str(m, "name") + "/" + str(m, "key");
        else if (const Json& f = sub(from, "fieldRef"); f.is_object())
          text = "from field " + str(f, "fieldPath");
        else
          text = "from a resource";
      } else {
        text = cut(trim(str(e, "value")), 120);
      }
      out[p + "env " + str(e, "name")] = text;
    }
  }
  const Json& envFrom = sub(c, "envFrom");
  if (envFrom.is_array()) {
    for (const auto& e : envFrom) {
      if (const Json& s = sub(e, "secretRef"); s.is_object())
        out[p + "env from secret " + str(s, "name")] = "yes";
      else if (const Json& m = sub(e, "configMapRef"); m.is_object())
        out[p + "env from config map " + str(m, "name")] = "yes";
    }
  }
}

}  // namespace

// Absent or null members leave the request's present values untouched; a member of the wrong type
// throws.
void from_json(const Json& j, CompareRequest& r) {
  if (!j.is_object()) throw Json::type_error::create(302, "the request must be an object", &j);
  if (auto it = j.find("gvr"); it != j.end() && !it->is_null()) kube::from_json(*it, r.gvr);
  auto s = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  s("kind", r.kind);
  s("namespace", r.ns);
  s("name", r.name);
  if (auto it = j.find("clusters"); it != j.end() && !it->is_null())
    r.clusters = it->get<std::vector<std::string>>();
}

void to_json(OrderedJson& j, const CompareColumn& c) {
  j = OrderedJson::object();
  j["cluster"] = c.cluster;
  j["clusterName"] = c.clusterName;
  j["found"] = c.found;
  // Error and yaml are left out when empty, so the reader must treat both keys as optional.
  if (!c.error.empty()) j["error"] = c.error;
  if (!c.yaml.empty()) j["yaml"] = c.yaml;
}

void to_json(OrderedJson& j, const CompareRow& r) {
  j = OrderedJson::object();
  j["field"] = r.field;
  j["values"] = r.values;
  j["differs"] = r.differs;
  // Written only when true; a missing key means that no value in the row was masked.
  if (r.notCompared) j["notCompared"] = true;
}

void to_json(OrderedJson& j, const CompareResult& r) {
  j = OrderedJson::object();
  OrderedJson cols = OrderedJson::array(), rows = OrderedJson::array();
  for (const auto& c : r.columns) cols.push_back(c);
  for (const auto& x : r.rows) rows.push_back(x);
  j["columns"] = std::move(cols);
  j["rows"] = std::move(rows);
}

std::string labelsLine(const Json& labels) {
  if (!labels.is_object()) return "";
  std::vector<std::string> parts;
  for (auto it = labels.begin(); it != labels.end(); ++it) parts.push_back(it.key() + "=" + plain(it.value()));
  // Sorting the joined pairs makes the line independent of the order they came in, so equal label
  // sets give equal text.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : "") + parts[i];
  return out;
}

// Gives the sort position of a field name, lower first. The first entry that matches wins, either
// at the start of the name or right after a container prefix: "web: image" contains ": image" and
// gets 1, "key a" gets 5, and "label app" matches none and gets 100.
int fieldRank(std::string_view f) {
  static const std::vector<std::string> order = {"replicas", "image", "container ", "resources", "env ",
                                                 "key ",     "type",  "ports",      "rule ",     "selector"};
  for (size_t i = 0; i < order.size(); i++) {
    if (f.substr(0, order[i].size()) == order[i] || f.find(": " + order[i]) != std::string_view::npos)
      return static_cast<int>(i);
  }
  return 100;
}

// Takes the pod spec itself, not the workload around it. Optional parts add no entry when empty,
// so a copy that has one differs from a copy that lacks it.
void podFields(FieldMap& out, const Json& spec) {
  for (const char* f : {"initContainers", "containers"}) {
    const Json& l = sub(spec, f);
    if (!l.is_array()) continue;
    for (const auto& c : l) containerFields(out, c);
  }
  if (std::string sa = str(spec, "serviceAccountName"); !sa.empty()) out["service account"] = sa;
  if (const Json& ns = sub(spec, "nodeSelector"); ns.is_object() && !ns.empty())
    out["node selector"] = labelsLine(ns);
  const Json& vols = sub(spec, "volumes");
  if (vols.is_array() && !vols.empty()) {
    std::vector<std::string> parts;
    for (const auto& v : vols) {
      // Stays "other" for a volume source not tested below, so the volume still appears by name.
      std::string src = "other";
      if (const Json& x = sub(v, "configMap"); x.is_object()) src = "config map " + str(x, "name");
      else if (const Json& s = sub(v, "secret"); s.is_object()) src = "secret " + str(s, "secretName");
      else if (const Json& p = sub(v, "persistentVolumeClaim"); p.is_object()) src = "claim " + str(p, "claimName");
      else if (sub(v, "emptyDir").is_object()) src = "emptyDir";
      else if (sub(v, "projected").is_object()) src = "projected";
      parts.push_back(str(v, "name") + "\u2190" + src);
    }
    // Sorted by text so that the same volumes listed in another order do not count as a
    // difference.
    std::sort(parts.begin(), parts.end());
    std::string t;
    for (size_t i = 0; i < parts.size(); i++) t += (i ? ", " : "") + parts[i];
    out["volumes"] = t;
  }
}

FieldMap genericFields(const Json& object) {
  FieldMap out;
  if (!object.is_object()) return out;
  const bool secret = object.value("kind", Json()).is_string() && object["kind"] == "Secret";
  if (auto it = object.find("spec"); it != object.end()) walk(out, *it, "spec");
  // A Secret's data is kept out here because compareFields falls back to this function for Secrets
  // too, and the walk would copy the encoded values into the rows.
  if (!secret)
    if (auto it = object.find("data"); it != object.end()) walk(out, *it, "data");
  return out;
}

const char* const kNotCompared = "masked, not compared";

// Fills *uncompared only when the typed reading succeeds; on either generic path it is left as the
// caller passed it. It may be null.
FieldMap compareFields(const Json& object, FieldSet* uncompared) {
  FieldSet masked;
  std::string kind;
  if (object.is_object() && object.contains("kind") && object["kind"].is_string()) kind = object["kind"];
  static const std::vector<std::string> typed = {"Secret",     "ConfigMap",   "Service",  "Ingress",
                                                 "Deployment", "StatefulSet", "DaemonSet"};
  if (std::find(typed.begin(), typed.end(), kind) == typed.end()) return genericFields(object);
  FieldMap out;
  try {
    if (kind == "Secret") {
      out["type"] = str(object, "type");
      if (const Json& d = sub(object, "data"); d.is_object()) {
        for (auto it = d.begin(); it != d.end(); ++it) {
          std::string carried = it.value().get<std::string>();
          const std::string field = "key " + it.key();
          // The mask's digest means nothing outside its file, so every masked value gets the same
          // fixed text, and the field name is recorded for compareRows to skip the comparison.
          if (isMasked(carried)) {
            out[field] = kNotCompared;
            masked.insert(field);
            continue;
          }
          // Hashing the decoded bytes compares the value and not its base64 spelling; text that
          // does not decode is hashed as it stands.
          auto bytes = base64Decode(carried);
          out[field] = "secret " + hashes({{"v", bytes ? *bytes : carried}})["v"];
        }
      }
    } else if (kind == "ConfigMap") {
      if (const Json& d = sub(object, "data"); d.is_object()) {
        for (auto it = d.begin(); it != d.end(); ++it) {
          std::string v = it.value().get<std::string>();
          std::string r;
          for (char ch : v) {
            // Line breaks become a visible sign so the value fits on one line. This happens before
            // trimming, so a trailing line break still shows: "a\nb\n" becomes "a⏎b⏎".
            if (ch == '\n') r += "\u23ce";
            else r += ch;
          }
          out["key " + it.key()] = cut(trim(r), 120);
        }
      }
      if (const Json& d = sub(object, "binaryData"); d.is_object()) {
        for (auto it = d.begin(); it != d.end(); ++it) {
          auto bytes = base64Decode(it.value().get<std::string>());
          // Throwing here drops the typed fields gathered so far and moves the whole object to the
          // generic reading.
          if (!bytes) throw Json::type_error::create(302, "binaryData is not base64", &it.value());
          out["key " + it.key()] = "binary, " + std::to_string(bytes->size()) + " bytes";
        }
      }
    } else if (kind == "Service") {
      const Json& spec = sub(object, "spec");
      out["type"] = str(spec, "type");
      std::string ports;
      if (const Json& l = sub(spec, "ports"); l.is_array()) {
        for (const auto& p : l) {
          std::string proto = str(p, "protocol");
          // A port named http from 80 to 8080 reads "http 80→8080/TCP". Ports keep their listed
          // order, and a missing target port shows as 0.
          ports += (ports.empty() ? "" : ", ") + str(p, "name") + " " +
                   std::to_string(p.value("port", int64_t(0))) + "\u2192" +
                   portText(p.contains("targetPort") ? p["targetPort"] : Json()) + "/" + proto;
        }
      }
      out["ports"] = ports;
      out["selector"] = labelsLine(sub(spec, "selector"));
    } else if (kind == "Ingress") {
      const Json& spec = sub(object, "spec");
      if (spec.is_object() && spec.contains("ingressClassName") && !spec["ingressClassName"].is_null())
        out["class"] = str(spec, "ingressClassName");
      if (const Json& rules = sub(spec, "rules"); rules.is_array()) {
        for (const auto& r : rules) {
          const Json& http = sub(r, "http");
          const Json& paths = sub(http, "paths");
          if (!paths.is_array()) continue;
          std::string host = str(r, "host");
          if (host.empty()) host = "*";
          for (const auto& p : paths) {
            std::string path = str(p, "path");
            if (path.empty()) path = "/";
            std::string text;
            if (const Json& svc = sub(sub(p, "backend"), "service"); svc.is_object()) {
              const Json& port = sub(svc, "port");
              std::string pt = str(port, "name");
              // A port name takes precedence; the number is used only without one, giving for
              // example "web:80".
              if (pt.empty()) pt = std::to_string(port.is_object() ? port.value("number", int64_t(0)) : 0);
              text = str(svc, "name") + ":" + pt;
            }
            out["rule " + host + path] = text;
          }
        }
      }
      if (const Json& tls = sub(spec, "tls"); tls.is_array() && !tls.empty()) {
        std::string t;
        for (const auto& e : tls) {
          std::string hosts;
          if (const Json& h = sub(e, "hosts"); h.is_array())
            for (const auto& x : h) hosts += (hosts.empty() ? "" : ",") + x.get<std::string>();
          t += (t.empty() ? "" : "; ") + hosts + " \u2190 " + str(e, "secretName");
        }
        out["tls"] = t;
      }
    } else {
      const Json& spec = sub(object, "spec");
      // Replicas are recorded only when set, so an unset count shows as a dash and not as 0. A
      // DaemonSet has no such field.
      if (kind != "DaemonSet" && spec.is_object() && spec.contains("replicas") && !spec["replicas"].is_null())
        out["replicas"] = std::to_string(spec["replicas"].get<int64_t>());
      // Deployments name this field strategy, while StatefulSets and DaemonSets name it
      // updateStrategy.
      out["strategy"] = str(sub(spec, kind == "Deployment" ? "strategy" : "updateStrategy"), "type");
      podFields(out, sub(sub(spec, "template"), "spec"));
    }
    // Inside the try on purpose to note: malformed metadata also leads to the generic reading,
    // which has no label rows.
    addLabels(out, object);
  } catch (const std::exception&) {
    return genericFields(object);
  }
  if (uncompared) *uncompared = std::move(masked);
  return out;
}

// Expects maps and found to line up by column; uncompared may be shorter, and a column beyond its
// end counts as fully comparable. Each row holds one value per column, in column order.
std::vector<CompareRow> compareRows(const std::vector<FieldMap>& maps, const std::vector<bool>& found,
                                    const std::vector<FieldSet>& uncompared) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& m : maps)
    for (const auto& [k, v] : m)
      if (seen.insert(k).second) names.push_back(k);
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    int ra = fieldRank(a), rb = fieldRank(b);
    // Equal ranks fall back to the name, so the row order does not depend on which cluster a field
    // was first seen in.
    return ra != rb ? ra < rb : a < b;
  });
  std::vector<CompareRow> rows;
  for (const auto& n : names) {
    CompareRow r;
    r.field = n;
    for (size_t i = 0; i < maps.size(); i++) {
      if (!found[i]) {
        // A column without the object gets an empty text instead of the dash and takes no part in
        // the difference test, so an absent object does not mark every row.
        r.values.emplace_back();
        continue;
      }
      auto it = maps[i].find(n);
      r.values.push_back(it == maps[i].end() ? kDash : it->second);
    }
    // Present in some found columns and missing in others differs; so do two values
    // that could both be compared and are not equal.
    int first = -1, present = 0, missing = 0;
    for (size_t i = 0; i < maps.size(); i++) {
      if (!found[i]) continue;
      if (r.values[i] == kDash) {
        missing++;
        continue;
      }
      // A masked value counts as present before it is skipped, so masked against missing still
      // differs, while masked against a readable value only sets notCompared.
      present++;
      if (i < uncompared.size() && uncompared[i].count(n)) {
        r.notCompared = true;
        continue;
      }
      // The first readable value is the yardstick for the later ones: with "3", "3", "5" the third
      // differs from the first and marks the row.
      if (first < 0) first = static_cast<int>(i);
      else if (r.values[i] != r.values[first]) r.differs = true;
    }
    if (present && missing) r.differs = true;
    rows.push_back(std::move(r));
  }
  return rows;
}

Comparer::Comparer(Clusters& clusters, Connections& conns) : clusters_(clusters), conns_(conns) {}

// Registers this object by pointer, so it must outlive the calls made through the bridge.
void Comparer::bindTo(Bridge& b) { b.bind("Kube.Compare", &Comparer::Compare, this); }

// Starts one thread per requested cluster and joins them all before building rows. A failure stays
// in its own column, so the other clusters still give a result.
Result<CompareResult> Comparer::Compare(const CallContext& ctx, CompareRequest req) {
  const size_t n = req.clusters.size();
  CompareResult out;
  // All per-column vectors get their full size before any thread starts; growing one later would
  // invalidate the references the tasks hold.
  out.columns.resize(n);
  std::vector<FieldMap> maps(n);
  std::vector<FieldSet> uncompared(n);
  std::vector<char> hit(n, 0);  // one byte per column: tasks write their own
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < n; i++) {
    tasks.emplace_back([&, i] {
      CompareColumn& col = out.columns[i];
      col.cluster = req.clusters[i];
      // An exception leaving a thread function would end the process, so it is turned into the
      // column's error here.
      try {
        col.clusterName = clusters_.name(col.cluster);
        auto c = conns_.conn(col.cluster);
        if (!c) {
          col.error = c.error().text();
          return;
        }
        auto o = (*c)->dyn->get(ctx.withTimeout(readLimit), req.gvr, req.ns, req.name);
        if (!o) {
          // A missing object is an ordinary outcome: found stays false and error stays empty,
          // which tells it apart from a failed read.
          if (o.error().text().find("not found") == std::string::npos) col.error = friendlyError(o.error());
          return;
        }
        auto j = o->toJson();
        if (!j) {
          col.error = j.error().text();
          return;
        }
        col.found = true;
        hit[i] = 1;
        col.yaml = comparableYAML(*j);
        maps[i] = compareFields(*j, &uncompared[i]);
      } catch (const std::exception& e) {
        col.error = e.what();
      }
    });
  }
  // The tasks use this function's locals by reference, so the join must come before the results
  // are read and before returning.
  for (auto& t : tasks) t.join();
  out.rows = compareRows(maps, std::vector<bool>(hit.begin(), hit.end()), uncompared);
  return out;
}

}  // namespace tw
