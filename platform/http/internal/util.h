// Small helpers shared by the client and the server.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace tw::http {

bool iequals(std::string_view a, std::string_view b);
bool isIPLiteral(std::string_view host);
std::string percentDecode(std::string_view s, bool plusIsSpace);
Query parseQuery(std::string_view raw);

}  // namespace tw::http
