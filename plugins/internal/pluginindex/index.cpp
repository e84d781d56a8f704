// The registry's signed index: reading and verifying it, lookups, and its JSON form.
#include <openssl/evp.h>
#include <simdjson.h>

#include <memory>
#include <optional>

#include "platform/base/json_string.h"
#include "plugins/internal/pluginindex/pluginindex.h"

namespace tw::pluginindex {

namespace {

namespace dom = simdjson::dom;

// ---- reading: strict types, null counts as absent, unknown members ignored

struct Decoder {
  // Where the object is, spelled out only for an error: "plugins[3].versions[0]".
  int entry = -1, version = -1;

  // Empty while both indexes are -1, which is the case for the top-level object of a document.
  std::string where() const {
    std::string w;
    if (entry >= 0) w = "plugins[" + std::to_string(entry) + "]";
    if (version >= 0) w += ".versions[" + std::to_string(version) + "]";
    return w;
  }
  Error notObject() const { return Error(where() + ": expected an object"); }
  // The dot is written only after a non-empty path: a bad top-level member reads "schema: expected
  // an integer", a nested one "plugins[1].versions[1].size: expected an integer".
  Error wrong(std::string_view key, const char* what) const {
    std::string w = where();
    return Error((w.empty() ? "" : w + ".") + std::string(key) + ": expected " + what);
  }

  // The text inside the parser's buffer, valid while the parser lives.
  Status view(dom::object o, std::string_view key, std::string_view& out) const {
    dom::element v;
    // Absent and null return Ok with out untouched, so success does not tell a caller that the
    // member was there.
    if (o.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return Ok();
    if (v.get_string().get(out) != simdjson::SUCCESS) return wrong(key, "a string");
    return Ok();
  }

  Status text(dom::object o, std::string_view key, std::string& out) const {
    std::string_view s;
    TW_TRY(view(o, key, s));
    // An absent member arrives here as an empty view and clears out, unlike integer(), which
    // leaves the old value in place.
    out.assign(s);
    return Ok();
  }

  Status texts(dom::object o, std::string_view key, std::vector<std::string>& out) const {
    dom::element v;
    if (o.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return Ok();
    dom::array a;
    if (v.get_array().get(a) != simdjson::SUCCESS) return wrong(key, "a list");
    // Items are appended to whatever out holds. Null is accepted for the list itself but not for
    // an item in it: ["a", null] is an error.
    for (dom::element item : a) {
      std::string_view s;
      if (item.get_string().get(s) != simdjson::SUCCESS) return wrong(key, "a list of strings");
      out.emplace_back(s);
    }
    return Ok();
  }

  Status integer(dom::object o, std::string_view key, int64_t& out) const {
    dom::element v;
    if (o.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return Ok();
    // Fractions such as 2.5 and numbers beyond int64 fail here rather than being rounded. When the
    // member is absent the caller's starting value stands, which is how Open comes to report
    // format 0.
    if (v.get_int64().get(out) != simdjson::SUCCESS) return wrong(key, "an integer");
    return Ok();
  }

  // Absent or null: no list.
  Result<std::optional<dom::array>> list(dom::object o, std::string_view key) const {
    dom::element v;
    dom::array a;
    if (o.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return std::optional<dom::array>();
    if (v.get_array().get(a) != simdjson::SUCCESS) return wrong(key, "a list");
    return std::optional<dom::array>(a);
  }
};

// No member is required: {} gives a Version with empty strings. Contents are not examined either,
// so sha256 may be text of any length.
Status decodeVersion(dom::element e, const Decoder& d, Version& v) {
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return d.notObject();
  TW_TRY(d.text(o, "version", v.version));
  TW_TRY(d.text(o, "engine", v.engine));
  TW_TRY(d.text(o, "archive", v.archive));
  TW_TRY(d.text(o, "sha256", v.sha256));
  TW_TRY(d.integer(o, "size", v.size));
  TW_TRY(d.text(o, "published", v.published));
  return Ok();
}

Status decodeEntry(dom::element e, int at, Entry& p) {
  // Sets entry alone; version stays -1, so errors in the entry's own members name just
  // "plugins[i]".
  Decoder d{at};
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return d.notObject();
  TW_TRY(d.text(o, "id", p.id));
  TW_TRY(d.text(o, "name", p.name));
  TW_TRY(d.text(o, "description", p.description));
  TW_TRY(d.text(o, "author", p.author));
  TW_TRY(d.text(o, "homepage", p.homepage));
  TW_TRY(d.text(o, "license", p.license));
  TW_TRY(d.texts(o, "keywords", p.keywords));
  TW_TRY(d.texts(o, "features", p.features));
  TW_TRY(d.text(o, "icon", p.icon));
  TW_TRY(d.text(o, "readme", p.readme));
  TW_ASSIGN(auto versions, d.list(o, "versions"));
  if (!versions) return Ok();
  p.versions.reserve(versions->size());
  int i = 0;
  for (dom::element v : *versions) {
    // Decoded in place and in document order. Keep that order, since Entry::Latest depends on it.
    p.versions.emplace_back();
    TW_TRY(decodeVersion(v, Decoder{at, i++}, p.versions.back()));
  }
  return Ok();
}

std::string simdError(simdjson::error_code e) { return simdjson::error_message(e); }

// ---- writing

void appendString(std::string& out, std::string_view raw) {
  // Invalid UTF-8 is replaced, never written; plain ASCII needs no look.
  std::string fixed;
  // Views either raw or fixed. fixed is declared outside the loop so that it is still alive when s
  // is written out below.
  std::string_view s = raw;
  for (char c : raw) {
    // Without the cast, a byte such as 0xC3 is negative where char is signed and would pass for
    // ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) {
      fixed = validUTF8(raw);
      s = fixed;
      break;
    }
  }
  appendJsonString(out, s);
}

// Writes the members of one object and tracks its commas through first, so each nested object
// needs a Writer of its own. The braces are the caller's job, as is the value after a bare key()
// call.
struct Writer {
  std::string& out;
  bool first = true;
  void key(std::string_view k) {
    if (!first) out += ',';
    first = false;
    appendString(out, k);
    out += ':';
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    appendString(out, v);
  }
  // Leaving out an empty value loses nothing, because Decoder::text reads an absent member back as
  // empty.
  void textIf(std::string_view k, std::string_view v) {
    if (!v.empty()) text(k, v);
  }
  void textsIf(std::string_view k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    key(k);
    out += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out += ',';
      appendString(out, v[i]);
    }
    out += ']';
  }
  void integer(std::string_view k, int64_t v) {
    key(k);
    out += std::to_string(v);
  }
};

void writeVersion(std::string& out, const Version& v) {
  out += '{';
  Writer w{out};
  w.text("version", v.version);
  w.text("engine", v.engine);
  w.text("archive", v.archive);
  w.text("sha256", v.sha256);
  w.integer("size", v.size);
  w.text("published", v.published);
  out += '}';
}

void writeEntry(std::string& out, const Entry& e) {
  out += '{';
  Writer w{out};
  w.text("id", e.id);
  w.text("name", e.name);
  w.textIf("description", e.description);
  w.textIf("author", e.author);
  w.textIf("homepage", e.homepage);
  w.textIf("license", e.license);
  w.textsIf("keywords", e.keywords);
  w.textsIf("features", e.features);
  w.textIf("icon", e.icon);
  w.textIf("readme", e.readme);
  w.key("versions");
  out += '[';
  for (size_t i = 0; i < e.versions.size(); i++) {
    if (i) out += ',';
    writeVersion(out, e.versions[i]);
  }
  out += "]}";
}

}  // namespace

// False covers wrong lengths, OpenSSL failures and a signature that does not match; callers cannot
// tell them apart.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing. OpenSSL offers it in
  // one-shot form only, so the message must be passed whole, not fed in pieces.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The result can be negative on an error, which a plain truth test would take for success; hence
  // the comparison with 1.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

namespace {

// json must be followed by simdjson's padding when padded is set.
Result<Index> readIndex(dom::parser& parser, std::string_view json, bool padded) {
  dom::element doc;
  // The third argument asks simdjson to copy the text into a padded buffer if needed. With padded
  // set there is no copy, and the parser may read past the end of json, so those bytes must be
  // allocated.
  if (auto err = parser.parse(json.data(), json.size(), !padded).get(doc); err != simdjson::SUCCESS)
    return Error(simdError(err));
  dom::object o;
  if (doc.get_object().get(o) != simdjson::SUCCESS) return Err("the index: expected an object");
  Index index;
  Decoder d;
  TW_TRY(d.integer(o, "schema", index.schema));
  TW_TRY(d.text(o, "updated", index.updated));
  TW_ASSIGN(auto plugins, d.list(o, "plugins"));
  if (!plugins) return index;
  index.plugins.reserve(plugins->size());
  int i = 0;
  for (dom::element e : *plugins) {
    index.plugins.emplace_back();
    TW_TRY(decodeEntry(e, i++, index.plugins.back()));
  }
  return index;
}

}  // namespace

// Checks no signature. The parser may die on return because the Index holds its own copies of the
// strings.
Result<Index> parseIndex(std::string_view json) {
  dom::parser parser;
  return readIndex(parser, json, false);
}

// Works in a fixed order: outer object, format, signature, then the signed text itself, which is
// not parsed until its signature has matched. Errors in the outer object carry the notJson prefix;
// those inside the signed text come back from readIndex without it.
Result<Index> Open(std::string_view indexJson, std::string_view publicKey) {
  const std::string notJson = "the plugin index is not JSON: ";
  // One parser for both documents: its buffers are the size of the whole file.
  dom::parser parser;
  // Lives outside the block because the same bytes are verified inside it and parsed after it.
  std::string message;
  {
    dom::element doc;
    if (auto err = parser.parse(indexJson.data(), indexJson.size()).get(doc); err != simdjson::SUCCESS)
      return Error(notJson + simdError(err));
    dom::object o;
    if (doc.get_object().get(o) != simdjson::SUCCESS) return Error(notJson + "expected an object");
    Decoder d;
    int64_t schema = 0;
    std::string_view signedText;
    std::string signature;
    if (auto st = d.integer(o, "schema", schema); !st) return Error(notJson + st.error().text());
    if (auto st = d.view(o, "signed", signedText); !st) return Error(notJson + st.error().text());
    if (auto st = d.text(o, "signature", signature); !st) return Error(notJson + st.error().text());
    // Comes before the signature check, so an index of another format is reported as such even if
    // its signature would fail too.
    if (schema != kIndexSchema)
      return Error("the plugin index has format " + std::to_string(schema) + "; this version of Tarnwick reads " +
                   std::to_string(kIndexSchema));
    // The extra capacity is the padding that readIndex is promised at the end. Copying is needed
    // in any case: signedText points into the parser's buffer, which the second parse reuses.
    message.reserve(kSignedIndexTag.size() + signedText.size() + simdjson::SIMDJSON_PADDING);
    message.append(kSignedIndexTag).append(signedText);
    auto sig = base64Decode(signature);
    if (!sig || !verifyEd25519(publicKey, message, *sig)) return Err("the plugin index is not signed by the registry's key");
  }
  // Cutting the tag off the front leaves the end of the view at the end of message, right before
  // the reserved padding.
  return readIndex(parser, std::string_view(message).substr(kSignedIndexTag.size()), true);
}

// Compares ids exactly, case included, and the first of several equal ids wins. The pointer refers
// into plugins and is invalid once that vector is changed or destroyed.
const Entry* Index::Find(std::string_view id) const {
  for (const auto& e : plugins)
    if (e.id == id) return &e;
  return nullptr;
}

// Takes the first match in list order and compares no version numbers, so the result is the newest
// only if the list runs newest first. With 2.0.0 needing >=1.0.0 and 1.4.0 needing >=0.9.0, app
// 0.9.5 gets 1.4.0.
const Version* Entry::Latest(std::string_view appVersion) const {
  for (const auto& v : versions)
    if (Satisfies(appVersion, v.engine)) return &v;
  return nullptr;
}

// Matches the text, not the number: "1.4" does not find "1.4.0".
const Version* Entry::Get(std::string_view version) const {
  for (const auto& v : versions)
    if (v.version == version) return &v;
  return nullptr;
}

std::string Index::json() const {
  std::string out;
  // An estimate per entry to save reallocations; longer output still grows as needed.
  out.reserve(plugins.size() * 1500 + 64);
  out += '{';
  Writer w{out};
  w.integer("schema", schema);
  w.text("updated", updated);
  w.key("plugins");
  out += '[';
  for (size_t i = 0; i < plugins.size(); i++) {
    if (i) out += ',';
    writeEntry(out, plugins[i]);
  }
  out += "]}";
  return out;
}

// The signed text goes out as an escaped JSON string, so a reader gets back the very bytes that
// were signed. It must be valid UTF-8: appendString replaces anything else, and the signature
// would no longer match.
std::string Document::json() const {
  std::string out;
  // The eighth is room for escapes, as every quote in the signed text takes one more byte. The 200
  // covers the member names and the signature, whose 64 bytes become 88 characters of base64.
  out.reserve(signedText.size() + signedText.size() / 8 + 200);
  out += '{';
  Writer w{out};
  w.integer("schema", schema);
  w.text("signed", signedText);
  w.text("signature", base64Encode(signature));
  out += "}\n";
  return out;
}

}  // namespace tw::pluginindex
