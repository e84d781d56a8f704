// The stack template language: literal text with actions in double braces, as Go's
// text/template writes them, with the option "missingkey=error" and nine functions
// (quote, toJson, b64enc, default, lower, upper, trim, indent, nindent) beside the
// built-ins not, and, or, eq and ne.
//
// Accepted: fields (.a, .a.b), the dot, literals (strings, raw strings, numbers,
// characters, true, false, nil), function calls, pipelines (.x | quote), parentheses,
// if / else / else if / end, comments and the "-" trim markers. Variables, range,
// with, define, template and block are refused when parsing.
// Errors read as Go's: "template: NAME:LINE: …" when parsing and
// "template: NAME:LINE:COL: executing "NAME" at <…>: …" when running.
//
//   TemplateData data{{"Namespace", TemplateValue::text("shop")}};
//   TW_ASSIGN(std::string out, renderStackTemplate("notes", "ns {{ .Namespace }}", data));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace tw {

struct TemplateValue;
using TemplateData = std::map<std::string, TemplateValue, std::less<>>;

// A value templates see: the data holds texts and booleans; literals and function
// results add numbers; the dot itself is the data map.
struct TemplateValue {
  enum class Kind : uint8_t { None, Bool, Int, Float, String, Map };
  Kind kind = Kind::None;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  const TemplateData* map = nullptr;

  static TemplateValue text(std::string v) {
    TemplateValue t;
    t.kind = Kind::String;
    t.s = std::move(v);
    return t;
  }
  static TemplateValue boolean(bool v) {
    TemplateValue t;
    t.kind = Kind::Bool;
    t.b = v;
    return t;
  }
};

// A render stops with an error once its output would pass this many bytes.
constexpr size_t kMaxTemplateOutput = size_t(64) << 20;

namespace detail {
struct TemplateTree;
}

// A parsed template; cheap to copy, safe to run from several threads at once.
class StackTemplate {
 public:
  const std::string& name() const;
  Result<std::string> execute(const TemplateData& data) const;

 private:
  friend Result<StackTemplate> parseStackTemplate(std::string_view name, std::string_view text);
  std::shared_ptr<const detail::TemplateTree> tree_;
};

Result<StackTemplate> parseStackTemplate(std::string_view name, std::string_view text);
// Parses and runs; on any error the text is empty.
Result<std::string> renderStackTemplate(std::string_view name, std::string_view text,
                                        const TemplateData& data);

// The `indent` function: count blanks before the first line and after every newline
// (also a final one). The caller refuses a negative count.
std::string indentText(int64_t count, std::string_view value);

}  // namespace tw
