// The two ways a YAML document is read, apart, so tests can hold one against the other.
#pragma once

#include <optional>
#include <string_view>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw::detail {

// The one-pass reader of plain block YAML; nullopt when the text goes beyond it.
std::optional<Json> readBlockYaml(std::string_view text);
// The libyaml reader, which reads everything and names every error.
Result<Json> readYamlWithLibyaml(std::string_view text);

}  // namespace tw::detail
