/*
 * Reads protobuf wire data without generated classes. A message is first split into numbered
 * fields, then the decoder for its kind picks the numbers it knows and gives them JSON names; a
 * nested message goes through the same split again on its own slice of bytes. decodeProtobuf
 * drives this: it checks the prefix, reads the envelope for the kind and the payload, then hands
 * the payload to the matching decoder. Slices are views into the caller's body, so that body must
 * stay alive until decoding returns.
 */
#include "testing/fakeapi/proto.h"

#include <cstdint>
#include <map>
#include <vector>

namespace tw::fakeapi {
namespace {

// Wire type 0 fills varint and wire type 2 fills bytes; fixed-width fields leave both at their
// defaults, so check wire before reading either.
struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t varint = 0;
  std::string_view bytes;
};

Error bad() { return Error("the protobuf body does not decode", "BadRequest", 400); }

// Takes seven bits from each byte, lowest group first, and advances the input. The bytes 0xAC 0x02
// give 0x2C + (2 << 7) = 300. A tenth byte that still has its high bit set ends in failure.
bool readVarint(std::string_view& in, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    uint8_t b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    out |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

Result<std::vector<Field>> fields(std::string_view in) {
  std::vector<Field> out;
  while (!in.empty()) {
    uint64_t key;
    if (!readVarint(in, key)) return bad();
    Field f;
    f.number = static_cast<uint32_t>(key >> 3);
    f.wire = static_cast<uint32_t>(key & 7);
    if (f.wire == 0) {
      if (!readVarint(in, f.varint)) return bad();
    } else if (f.wire == 2) {
      uint64_t len;
      // The length is compared before slicing, because remove_prefix past the end of a string_view
      // is undefined.
      if (!readVarint(in, len) || len > in.size()) return bad();
      f.bytes = in.substr(0, len);
      in.remove_prefix(len);
    } else if (f.wire == 1) {
      if (in.size() < 8) return bad();
      in.remove_prefix(8);
    } else if (f.wire == 5) {
      if (in.size() < 4) return bad();
      in.remove_prefix(4);
    } else {
      return bad();
    }
    out.push_back(f);
  }
  return out;
}

// A message whose fields are strings (and nested messages given by `nested`).
using Names = std::map<uint32_t, std::string>;

Result<Json> strings(std::string_view in, const Names& names) {
  TW_ASSIGN(auto fs, fields(in));
  Json j = Json::object();
  for (const auto& f : fs) {
    auto it = names.find(f.number);
    // Unknown numbers are skipped rather than refused. A field that occurs twice keeps its last
    // value.
    if (it == names.end() || f.wire != 2) continue;
    j[it->second] = std::string(f.bytes);
  }
  return j;
}

Result<Json> objectMeta(std::string_view in) {
  return strings(in, {{1, "name"}, {2, "generateName"}, {3, "namespace"}, {5, "uid"}, {6, "resourceVersion"}});
}

Result<Json> deleteOptions(std::string_view in) {
  TW_ASSIGN(auto fs, fields(in));
  Json j = Json::object();
  for (const auto& f : fs) {
    if (f.number == 1 && f.wire == 0) j["gracePeriodSeconds"] = static_cast<int64_t>(f.varint);
    if (f.number == 2 && f.wire == 2) {
      TW_ASSIGN(Json p, strings(f.bytes, {{1, "uid"}, {2, "resourceVersion"}}));
      j["preconditions"] = p;
    }
    if (f.number == 3 && f.wire == 0) j["orphanDependents"] = f.varint != 0;
    if (f.number == 4 && f.wire == 2) j["propagationPolicy"] = std::string(f.bytes);
    // Appending to a missing key turns the null it creates into an array.
    if (f.number == 5 && f.wire == 2) j["dryRun"].push_back(std::string(f.bytes));
  }
  return j;
}

Result<Json> accessReview(std::string_view raw) {
  TW_ASSIGN(auto fs, fields(raw));
  Json j = {{"spec", Json::object()}};
  for (const auto& f : fs) {
    if (f.wire != 2) continue;
    if (f.number == 1) {
      TW_ASSIGN(j["metadata"], objectMeta(f.bytes));
    } else if (f.number == 2) {
      TW_ASSIGN(auto spec, fields(f.bytes));
      for (const auto& s : spec) {
        if (s.wire != 2) continue;
        if (s.number == 1) {
          TW_ASSIGN(j["spec"]["resourceAttributes"],
                    strings(s.bytes, {{1, "namespace"}, {2, "verb"}, {3, "group"}, {4, "version"},
                                      {5, "resource"}, {6, "subresource"}, {7, "name"}}));
        } else if (s.number == 2) {
          TW_ASSIGN(j["spec"]["nonResourceAttributes"], strings(s.bytes, {{1, "path"}, {2, "verb"}}));
        }
      }
    }
  }
  return j;
}

Result<Json> eviction(std::string_view raw) {
  TW_ASSIGN(auto fs, fields(raw));
  Json j = Json::object();
  for (const auto& f : fs) {
    if (f.wire != 2) continue;
    if (f.number == 1) {
      TW_ASSIGN(j["metadata"], objectMeta(f.bytes));
    } else if (f.number == 2) {
      TW_ASSIGN(j["deleteOptions"], deleteOptions(f.bytes));
    }
  }
  return j;
}

}  // namespace

Result<Json> decodeProtobuf(std::string_view body) {
  // The explicit length keeps the trailing NUL, which a plain literal conversion would cut off.
  static constexpr std::string_view magic("k8s\0", 4);
  if (body.substr(0, 4) != magic) return bad();
  TW_ASSIGN(auto fs, fields(body.substr(4)));
  std::string apiVersion, kind;
  std::string_view raw;
  for (const auto& f : fs) {
    if (f.number == 1 && f.wire == 2) {
      TW_ASSIGN(Json tm, strings(f.bytes, {{1, "apiVersion"}, {2, "kind"}}));
      apiVersion = tm.value("apiVersion", "");
      kind = tm.value("kind", "");
    } else if (f.number == 2 && f.wire == 2) {
      // The payload is only remembered here, so the envelope's fields may come in either order.
      raw = f.bytes;
    } else if (f.number == 3 && f.wire == 2 && !f.bytes.empty()) {
      return Error("protobuf bodies with a content encoding are not served", "UnsupportedMediaType", 415);
    }
  }
  Json out;
  if (kind == "SelfSubjectAccessReview") {
    TW_ASSIGN(out, accessReview(raw));
  } else if (kind == "Eviction") {
    TW_ASSIGN(out, eviction(raw));
  } else if (kind == "DeleteOptions") {
    TW_ASSIGN(out, deleteOptions(raw));
  } else {
    return Error("the fake API server reads no protobuf body of kind \"" + kind + "\"", "UnsupportedMediaType", 415);
  }
  // Set after decoding, since the assignment to out above replaces the whole object.
  out["apiVersion"] = apiVersion;
  out["kind"] = kind;
  return out;
}

}  // namespace tw::fakeapi
