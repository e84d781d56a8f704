// kubectl's typed clients send some bodies as Kubernetes protobuf ("k8s\0" + Unknown).
// The fake decodes the few kinds they post (access reviews, evictions, delete options)
// into their JSON form; others are refused as an unknown format.
#pragma once

#include <string_view>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace tw::fakeapi {

Result<Json> decodeProtobuf(std::string_view body);

}  // namespace tw::fakeapi
