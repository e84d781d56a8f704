/*
 * Builds the list of stacks from the embedded templates and the user's own .yaml files, and lets
 * the user's files be read, saved and deleted through the Bridge. catalog() reads everything anew
 * on each call, so a saved or deleted file shows in the next one, and find() searches that same
 * list. Built-ins are never changed: a user file with the same id takes the built-in's place, and
 * deleting that file brings it back.
 */
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/clusters.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "safety/helm.h"
#include "stacks/builtin.h"
#include "stacks/stacks.h"

namespace tw {
namespace {

// A folder that does not exist gives an empty list, not an error. The names are sorted because
// readdir promises no order, and catalog() lets the later of two files with the same id win.
Result<std::vector<std::string>> yamlFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    return Err("could not read " + dir + ": " + std::strerror(errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The size test leaves out a file named just ".yaml", which has no id.
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".yaml") == 0) names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void to_json(OrderedJson& j, const StackCatalog& c) {
  j = OrderedJson::object();
  j["stacks"] = c.stacks.empty() ? OrderedJson::array() : OrderedJson(c.stacks);
  j["errors"] = c.errors.empty() ? OrderedJson::array() : OrderedJson(c.errors);
  j["folder"] = c.folder;
  j["helmInstalled"] = c.helmInstalled;
}

// The handlers are bound to this object's address, so it has to outlive the calls made through the
// bridge.
void Stacks::bindTo(Bridge& b) {
  b.declare("Stacks");
  b.bind("Stacks.Catalog", &Stacks::Catalog, this);
  b.bind("Stacks.Source", &Stacks::Source, this);
  b.bind("Stacks.Check", &Stacks::Check, this);
  b.bind("Stacks.Save", &Stacks::Save, this);
  b.bind("Stacks.Delete", &Stacks::Delete, this);
  b.bind("Stacks.Reveal", &Stacks::Reveal, this);
  b.bind("Stacks.Jobs", &Stacks::Jobs, this);
  b.bind("Stacks.Follow", &Stacks::Follow, this);
  b.bind("Stacks.Cancel", &Stacks::Cancel, this);
  b.bind("Stacks.Installed", &Stacks::Installed, this);
  b.bind("Stacks.Plan", &Stacks::Plan, this);
  b.bind("Stacks.Install", &Stacks::Install, this);
  b.bind("Stacks.Uninstall", &Stacks::Uninstall, this);
  b.bind("Stacks.Password", &Stacks::Password, this);
  b.bind("Stacks.Open", &Stacks::Open, this);
  b.bind("Stacks.ClusterOptions", &Stacks::ClusterOptions, this);
}

std::string Stacks::folder() const { return joinPath(kube_.clusters().dir(), "stacks"); }

StackCatalog Stacks::catalog() {
  StackCatalog c;
  // Maps an id to its index in c.stacks; an index stays valid when push_back moves the elements. A
  // repeated id overwrites the earlier stack in its slot, so the user files, placed after the
  // built-ins, win.
  std::map<std::string, size_t> at;
  auto place = [&](Stack s) {
    if (auto it = at.find(s.id); it != at.end()) {
      c.stacks[it->second] = std::move(s);
    } else {
      at[s.id] = c.stacks.size();
      c.stacks.push_back(std::move(s));
    }
  };
  for (const auto& f : builtinStackFiles()) {
    auto s = parseStack(f.bytes);
    if (!s) {
      // A broken template becomes an error line and the rest still load.
      c.errors.push_back("built-in " + baseName(f.name) + ": " + s.error().text());
      continue;
    }
    s->source = "builtin";
    place(std::move(s).value());
  }
  c.folder = folder();
  auto names = yamlFiles(c.folder);
  if (!names) c.errors.push_back(names.error().text());
  for (const auto& n : names.value_or({})) {
    auto text = readFile(joinPath(c.folder, n));
    if (!text) {
      c.errors.push_back(n + ": " + text.error().text());
      continue;
    }
    auto s = parseStack(*text);
    if (!s) {
      c.errors.push_back(n + ": " + s.error().text());
      continue;
    }
    s->source = "user";
    place(std::move(s).value());
  }
  // Sorting makes the indexes in the map stale, so it has to come after the last place().
  std::stable_sort(c.stacks.begin(), c.stacks.end(), [](const Stack& a, const Stack& b) {
    if (a.category != b.category) return a.category < b.category;
    return a.name < b.name;
  });
  c.helmInstalled = helmAvailable();
  return c;
}

// helmFound, when set, answers instead of the real search for the command.
bool Stacks::helmAvailable() { return helmFound ? helmFound() : helmCommand().ok(); }

StackCatalog Stacks::Catalog(const CallContext&) { return catalog(); }

Result<Stack> Stacks::find(const std::string& id) {
  // The loop keeps the temporary catalog alive, so the match can be moved out of it.
  for (auto& s : catalog().stacks)
    if (s.id == id) return std::move(s);
  return Err("there is no stack " + quote(id));
}

Result<std::string> Stacks::Source(const CallContext&, std::string id) {
  // The id becomes part of a path, so its form is checked before any file is touched.
  if (!matchesIdPattern(id)) return Err("there is no stack " + quote(id));
  // The user's file comes first, as in catalog(). The text is returned unparsed, so a template
  // with errors can still be opened.
  if (auto text = readFile(joinPath(folder(), id + ".yaml"))) return std::move(text).value();
  if (const EmbeddedFile* f = findBuiltinStack("stacks/" + id + ".yaml")) return std::string(f->bytes);
  return Err("there is no stack " + quote(id));
}

Result<Stack> Stacks::Check(const CallContext&, std::string text) { return parseStack(text); }

Result<Stack> Stacks::Save(const CallContext&, std::string text, std::string previousId) {
  // Parsing comes first: text that does not parse never reaches the folder, and the file name
  // comes from the id inside the text.
  TW_ASSIGN(Stack s, parseStack(text));
  std::string dir = folder();
  TW_TRY(makeDirs(dir, DirMode::Public));
  // Through a temporary file and a rename: a failed write never leaves a cut template.
  TW_TRY(writeFileAtomic(joinPath(dir, s.id + ".yaml"), text, FileMode::Public));
  // A changed id means a rename: with previousId "pg" and new id "pg2", pg2.yaml is written and
  // then pg.yaml removed. In this order a failed write leaves the old file in place.
  if (!previousId.empty() && previousId != s.id && matchesIdPattern(previousId)) {
    ::unlink(joinPath(dir, previousId + ".yaml").c_str());
  }
  s.source = "user";
  return s;
}

Status Stacks::Delete(const CallContext&, std::string id) {
  if (!matchesIdPattern(id)) return Err("there is no stack " + quote(id));
  std::string path = joinPath(folder(), id + ".yaml");
  if (::unlink(path.c_str()) != 0) {
    // Also the answer for a built-in that has no user file over it.
    if (errno == ENOENT) return Err(id + " is not one of your stacks");
    return Err("could not remove " + path + ": " + std::strerror(errno));
  }
  return Ok();
}

Status Stacks::Reveal(const CallContext&) {
  std::string dir = folder();
  // Created first, so there is a folder to show even before anything was saved.
  TW_TRY(makeDirs(dir, DirMode::Public));
  if (!openFolder) return Err("there is no window to open " + dir + " in");
  return openFolder(dir);
}

}  // namespace tw
