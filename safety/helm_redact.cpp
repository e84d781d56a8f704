// Helm summaries go out through the shared log redactor.
#include "history/redact.h"
#include "safety/helm.h"

namespace tw {

std::string redactText(std::string_view text) {
  Redactor r;
  return r.apply(text);
}

}  // namespace tw
