// The log redactor: credential rules over free text (private keys, bearer and Basic
// credentials, signed tokens, cloud and vendor keys, password-like keys, passwords in
// addresses). Every text that leaves the application with logs in it (snapshots,
// incident reports, agent log reads, Helm summaries) goes through one first.
//
//   Redactor r;                       // one per piece of output
//   std::string safe = r.apply(logText);
//   int64_t masked = r.count();       // matches replaced so far, over every apply
//
// Each match (or its secret part) becomes "[redacted]"; a private key keeps its BEGIN
// and END lines around it. Each replacement counts one. Invalid UTF-8 is replaced
// with U+FFFD before matching. Matching is linear in the text (RE2).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

class Redactor {
 public:
  Redactor() = default;
  std::string apply(std::string_view text);
  int64_t count() const { return count_; }

 private:
  int64_t count_ = 0;
};

// Cuts a text to at most maxBytes at the end of its last whole line (a single line
// longer than that is cut at a character boundary), so a cut never leaves the start of
// a credential behind without the rest that the rules need to see it.
std::string_view cutAtLine(std::string_view text, size_t maxBytes);

}  // namespace tw
