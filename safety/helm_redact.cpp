// The least of the log redactor that Helm summaries need: the six credential rules over
// free text. The shared redactor replaces this once it exists.
#include <re2/re2.h>

#include "safety/helm.h"

namespace tw {

namespace {

struct Rule {
  RE2 re;
  int keep;  // 0: replace the whole match; 1: keep group 1; 2: keep groups 1 and 2
};

const std::vector<std::unique_ptr<Rule>>& rules() {
  static const auto* r = [] {
    auto* v = new std::vector<std::unique_ptr<Rule>>();
    auto add = [&](const char* pat, int keep) { v->push_back(std::unique_ptr<Rule>(new Rule{RE2(pat), keep})); };
    add(R"((?i)(bearer\s+)[a-z0-9._~+/=-]{12,})", 1);
    add(R"(eyJ[a-zA-Z0-9_-]{8,}\.[a-zA-Z0-9_-]{8,}\.[a-zA-Z0-9_-]{8,})", 0);
    add(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", 0);
    add(R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|xox[baprs]-[A-Za-z0-9-]{10,}|sk_(?:live|test)_[A-Za-z0-9]{10,})\b)", 0);
    add(R"((?i)((?:password|passwd|pwd|secret|token|api[_-]?key|access[_-]?key|client[_-]?secret)["']?\s*[:=]\s*["']?)[^\s"'&,;}]{4,})",
        1);
    add(R"(([a-z][a-z0-9+.-]*://[^:/\s]+:)[^@/\s]+(@))", 2);
    return v;
  }();
  return *r;
}

}  // namespace

std::string redactText(std::string_view text) {
  std::string cur(text);
  for (const auto& rule : rules()) {
    std::string out;
    re2::StringPiece in(cur);
    re2::StringPiece m[3];
    size_t pos = 0;
    while (pos <= cur.size() && rule->re.Match(in, pos, cur.size(), RE2::UNANCHORED, m, rule->keep + 1)) {
      size_t start = m[0].data() - cur.data();
      out.append(cur, pos, start - pos);
      if (rule->keep >= 1) out.append(m[1].data(), m[1].size());
      out += "[redacted]";
      if (rule->keep == 2) out.append(m[2].data(), m[2].size());
      size_t end = start + m[0].size();
      if (m[0].empty()) {
        if (end < cur.size()) out += cur[end];
        end++;
      }
      pos = end;
    }
    if (pos < cur.size()) out.append(cur, pos, std::string::npos);
    cur = std::move(out);
  }
  return cur;
}

}  // namespace tw
