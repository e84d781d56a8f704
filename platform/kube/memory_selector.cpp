/*
 * Turns field selector text into requirements, and label selector parts back into text. Parsing
 * runs in two passes: the text is first cut at unescaped commas with the backslashes kept, then
 * each part is split into key, operator and value, and only the value is unescaped. The first bad
 * part ends the parse with a 400 error, so a caller gets either the whole selector or none of it.
 */
#include "platform/kube/memory_selector.h"

#include <algorithm>
#include <cctype>

namespace tw::kube::memory {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Selector> parseFieldSelector(std::string_view text, const std::vector<std::string>& allowed) {
  Selector s;
  // Blank text is not an error: it gives a selector with no requirements.
  if (trim(text).empty()) return s;
  // Split on unescaped commas.
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    // The backslash and the character after it are copied as a pair, so an escaped comma does not
    // split: metadata.name=a\,b stays one part, and its value later becomes a,b.
    if (text[i] == '\\' && i + 1 < text.size()) {
      cur += text[i];
      cur += text[++i];
    } else if (text[i] == ',') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  // The last part has no comma after it. A trailing comma therefore leaves an empty part, which
  // fails below for lack of an operator.
  parts.push_back(cur);
  for (const auto& part : parts) {
    Requirement r;
    size_t i = 0;
    std::string key;
    for (; i < part.size(); ++i) {
      if (part[i] == '=' || part[i] == '!') break;
      key += part[i];
    }
    std::string_view rest = std::string_view(part).substr(i);
    std::string_view value;
    // The two-character operators are tried before the single =, otherwise a==b would give the
    // value =b.
    if (rest.substr(0, 2) == "==") {
      r.op = Requirement::Op::Equals;
      value = rest.substr(2);
    } else if (rest.substr(0, 2) == "!=") {
      r.op = Requirement::Op::NotEquals;
      value = rest.substr(2);
    } else if (!rest.empty() && rest[0] == '=') {
      r.op = Requirement::Op::Equals;
      value = rest.substr(1);
    } else {
      return Error("invalid selector: '" + std::string(text) + "'; can't understand '" + part + "'",
                   "BadRequest", 400);
    }
    std::string v;
    for (size_t j = 0; j < value.size(); ++j) {
      // Drops the backslash and keeps what follows it; a lone backslash at the end has nothing to
      // escape and stays.
      if (value[j] == '\\' && j + 1 < value.size()) ++j;
      v += value[j];
    }
    // Spaces around the key are dropped, while those in the value count.
    r.key = std::string(trim(key));
    if (std::find(allowed.begin(), allowed.end(), r.key) == allowed.end())
      return Error("field label not supported: " + r.key, "BadRequest", 400);
    r.values.push_back(v);
    s.reqs_.push_back(std::move(r));
  }
  return s;
}

std::string selectorText(const Labels& matchLabels, const std::vector<Requirement>& expressions) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : matchLabels) parts.push_back(k + "=" + v);
  for (const auto& e : expressions) {
    auto join = [&] {
      std::string s;
      for (size_t i = 0; i < e.values.size(); ++i) s += (i ? "," : "") + e.values[i];
      return s;
    };
    switch (e.op) {
      case Requirement::Op::Exists: parts.push_back(e.key); break;
      case Requirement::Op::NotExists: parts.push_back("!" + e.key); break;
      case Requirement::Op::In: parts.push_back(e.key + " in (" + join() + ")"); break;
      case Requirement::Op::NotIn: parts.push_back(e.key + " notin (" + join() + ")"); break;
      default: break;
    }
  }
  // Sorting makes the text independent of the order of the expressions: tier=fe, app=web and an
  // Exists on gen give app=web,gen,tier=fe. Values inside parentheses keep their given order.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

}  // namespace tw::kube::memory
