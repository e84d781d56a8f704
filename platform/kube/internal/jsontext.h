// Private pieces of the object writer shared by the list, watch and REST code.
#pragma once

#include <string>
#include <string_view>

#include <simdjson.h>

#include "platform/base/json_string.h"
#include "platform/kube/object.h"

namespace tw::kube::internal {

using tw::appendJsonString;

// One object without metadata.managedFields into scratch (not yet compact).
simdjson::error_code writeObject(simdjson::ondemand::object& obj, std::string& scratch,
                                 KubeObject::Identity& id);
// Compacts scratch into out, adding kind and apiVersion when the object lacks them.
simdjson::error_code finishObject(const std::string& scratch, std::string& out,
                                  KubeObject::Identity& id, std::string_view kind,
                                  std::string_view apiVersion);
// The manager and time of the latest non-status managedFields entry of raw (a list).
void lastWriter(std::string_view raw, std::string& manager, std::string& time);
Error jsonError(std::string_view what, simdjson::error_code e);

// Text from a server may hold bytes that are not UTF-8 or \u escapes of lone
// surrogates; one such field must not cost the whole object or list. Both become
// U+FFFD, as nlohmann's dump does with invalid UTF-8.
bool hasLoneSurrogate(std::string_view json);
std::string repairJsonText(std::string_view json);
// The errors that repairJsonText can mend.
inline bool repairable(simdjson::error_code e) {
  return e == simdjson::UTF8_ERROR || e == simdjson::STRING_ERROR;
}

// The raw text of any value, consuming it (scalars are checked).
simdjson::error_code rawValue(simdjson::ondemand::value& v, std::string_view& out);
// A string value into out; any other value leaves out empty and its text in raw.
simdjson::error_code stringValue(simdjson::ondemand::value& v, std::string& out,
                                 std::string_view& raw);

}  // namespace tw::kube::internal
