// Private pieces of the object writer shared by the list, watch and REST code.
#pragma once

#include <string>
#include <string_view>

#include <simdjson.h>

#include "platform/kube/object.h"

namespace tw::kube::internal {

// Appends s as a JSON string (quoted, escaped).
void appendJsonString(std::string& out, std::string_view s);

// One object without metadata.managedFields into scratch (not yet compact).
simdjson::error_code writeObject(simdjson::ondemand::object& obj, std::string& scratch,
                                 KubeObject::Identity& id);
// Compacts scratch into out, adding kind and apiVersion when the object lacks them.
simdjson::error_code finishObject(const std::string& scratch, std::string& out,
                                  KubeObject::Identity& id, std::string_view kind,
                                  std::string_view apiVersion);
Error jsonError(std::string_view what, simdjson::error_code e);

// A list from a buffer that already has simdjson's padding behind it.
Result<ObjectList> parseListPadded(simdjson::ondemand::parser& parser,
                                   simdjson::padded_string_view padded);

}  // namespace tw::kube::internal
