// Writing one JSON string into text being assembled by hand (API objects spliced as they are,
// signed indexes): quotes, backslashes and control characters escaped, other bytes as given.
#pragma once

#include <string>
#include <string_view>

namespace tw {

void appendJsonString(std::string& out, std::string_view s);

}  // namespace tw
