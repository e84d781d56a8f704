// JSON-RPC messages taken apart without decoding their values: ids such as 1e400 or
// 123456789012345678901234 are echoed byte for byte, which a number type cannot do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.h"

namespace tw::jsonrpc {

// The raw text of one complete JSON value (surrounding white space allowed), or nullopt
// when text is not exactly one valid value.
std::optional<std::string_view> value(std::string_view text);
// The members of an object as (decoded key, raw value); nullopt when text is no object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> members(std::string_view text);
// The raw items of an array; nullopt when text is no array.
std::optional<std::vector<std::string_view>> items(std::string_view text);

struct message {
  std::optional<std::string> id;  // raw; absent for a notification
  std::string method;
  std::optional<std::string> params;  // raw
};
std::optional<message> decode(std::string_view text);

std::string result(std::string_view id, const OrderedJson& result);
std::string error(std::string_view id, int code, const std::string& message);

}  // namespace tw::jsonrpc
