// The agent tools as agents see them: the fixed table of 17 tools (name, title,
// description, input schema, annotations) and `toolArgs`, the one record every tool
// call's arguments are decoded into.
//
//   for (const toolDef& t : toolTable()) offer(t.name, t.inputSchema);
//   TW_ASSIGN(toolArgs a, decodeToolArgs(R"({"Cluster":"0123456789abcdef"})"));
//
// The table is built on first use and never changes; any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw {

struct toolDef {
  std::string name;
  std::string title;
  std::string description;
  Json inputSchema;  // keys sorted
  Json annotations;  // keys sorted
};
void to_json(OrderedJson& j, const toolDef& t);

// The 17 rows in the order agents are offered them.
const std::vector<toolDef>& toolTable();
// Nullptr for a name the table lacks.
const toolDef* findTool(std::string_view name);
// The four tools that change clusters.
bool isWriteTool(std::string_view name);

// Every tool's arguments in one record; a tool ignores what it does not use.
struct toolArgs {
  std::string cluster{};
  std::string kind{};
  std::string ns{};  // "namespace"
  std::string name{};
  std::string pod{};
  std::string container{};
  std::string labelSelector{};  // "label_selector"
  int64_t limit = 0;
  int64_t tailLines = 0;  // "tail_lines"
  bool previous = false;
  int64_t sinceMinutes = 0;  // "since_minutes"
  std::string query{};
  std::vector<std::string> clusters{};
  std::string action{};
  std::optional<int64_t> replicas{};  // absent (or null) differs from 0
  std::string manifest{};
  std::string reason{};
};

// Reads a call's JSON object: keys match without regard to case, unknown keys are
// ignored, null leaves the zero value, a wrong type (2.5 or "5" for an integer) is an
// error. Empty text (or null) gives every argument its zero value.
Result<toolArgs> decodeToolArgs(std::string_view raw);
Result<toolArgs> decodeToolArgs(const Json& value);

}  // namespace tw
