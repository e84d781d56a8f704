/*
 * Reads a JSON list of Kubernetes objects while its text is still arriving, on several threads
 * once it is long enough. Scanner walks the growing buffer and finds the outer fields and the span
 * of each item. The reader's thread parses the fields, and publish hands the spans to workers in
 * batches under one mutex. Workers turn items into KubeObjects or pass their raw text to onItems.
 * advance may be called many times with the same buffer start and a growing size; finish then
 * takes the rest, works along, joins the threads and puts the batches back in list order.
 */
#include "platform/kube/internal/list_reader.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kube/internal/jsontext.h"

namespace tw::kube::internal {

namespace od = simdjson::ondemand;

namespace {

// simdjson may read this many bytes past the end of a text, so an item can be parsed in place only
// when that much readable memory follows it.
constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
static_assert(kListItemPadding >= kPadding, "item texts handed out carry simdjson's padding");
constexpr size_t kBatch = 64;          // items a worker takes at once
constexpr size_t kThreadsFrom = 1024;  // items before workers are worth starting

// Whether the document was read to its end (this simdjson has no at_end on documents).
bool atEnd(od::document& doc) { return doc.current_location().error() == simdjson::OUT_OF_BOUNDS; }

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// "PodList" gives "Pod". A bare "List", or a kind without the suffix, gives "", so the list then
// has no kind to lend to its items.
std::string itemKind(std::string_view listKind) {
  if (listKind.size() > 4 && listKind.substr(listKind.size() - 4) == "List")
    return std::string(listKind.substr(0, listKind.size() - 4));
  return "";
}

// The structure of the list's outer object: its keys and values, and the spans of the
// objects in its "items" array. Inside values it only follows strings and brackets;
// simdjson checks every value and item in full afterwards.
class Scanner {
 public:
  // Both views point into the caller's buffer, which therefore must not move between calls.
  struct Field {
    std::string_view key;    // raw, with quotes
    std::string_view value;  // raw; for "items" the array
  };

  // Scans data[pos_, size). Returns false once the text cannot be a list.
  bool scan(const char* data, size_t size, std::vector<std::pair<size_t, size_t>>& items,
            std::vector<Field>& fields) {
    // All progress is kept in members, so the text may stop anywhere, even inside a string or an
    // escape, and the next call goes on from pos_.
    while (pos_ < size && error_.empty()) {
      if (deep()) {
        // scanDeep moves pos_ past the closing bracket itself, or to size, so the ++pos_ below
        // must not run as well.
        scanDeep(data, size, items);
        continue;
      }
      step(data, data[pos_], fields);
      ++pos_;
    }
    return error_.empty();
  }

  bool complete() const { return error_.empty() && root_ == Root::Done; }
  const std::string& error() const { return error_; }

 private:
  // A plain field runs Key, Colon, Value, InValue and then back to Key at a comma or to Done at
  // the brace. After follows only the items array, whose end is known at its own ']'; other values
  // end at the next comma or brace.
  enum class Root { Start, Key, Colon, Value, InValue, After, Done };
  // First is just after '[', where ']' is allowed; Start is after a comma, where it is not; After
  // is behind a finished item.
  enum class Elem { First, Start, After };

  // Inside a value or an item, where only strings and brackets matter.
  bool deep() const { return inString_ ? depth_ >= 2 : depth_ >= (inItems_ ? 3 : 2); }

  // A non-empty error_ is what stops the scan, here and in later calls. The position is a byte
  // offset from the start of the whole text.
  void fail(const char* what, char c) {
    error_ = std::string(what) + " at byte " + std::to_string(pos_);
    if (c) error_ += " ('" + std::string(1, c) + "')";
  }

  // One byte outside items and values: the outer object's grammar.
  void step(const char* data, char c, std::vector<Field>& fields) {
    if (inString_) {  // a key or a string value of the outer object
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') {
        inString_ = false;
        // Only the end of a key moves the state on. A string value stays in InValue until the
        // comma or brace that ends it.
        if (root_ == Root::Key) {
          key_ = std::string_view(data + keyBegin_, pos_ + 1 - keyBegin_);
          root_ = Root::Colon;
        }
      }
      return;
    }
    if (inItems_ && depth_ == 2) {
      if (blank(c)) return;
      if (c == '{' && elem_ != Elem::After) {
        itemBegin_ = pos_;
        // Depth 3 makes deep() true, so the rest of the item goes to scanDeep.
        depth_ = 3;
        return;
      }
      if (c == ',' && elem_ == Elem::After) {
        elem_ = Elem::Start;
        return;
      }
      // Refusing ']' in state Start is what rejects a trailing comma: [{},] fails, while [] and
      // [{}] pass.
      if (c == ']' && elem_ != Elem::Start) {
        inItems_ = false;
        depth_ = 1;
        fields.push_back({key_, std::string_view(data + valueBegin_, pos_ + 1 - valueBegin_)});
        first_ = false;
        root_ = Root::After;
        return;
      }
      if (elem_ == Elem::After) return fail("expected ',' or ']' after a list item", c);
      return fail("a list item is not an object", c);
    }
    switch (root_) {
      case Root::Start:
        if (blank(c)) return;
        if (c != '{') return fail("a list is a JSON object", c);
        depth_ = 1;
        root_ = Root::Key;
        first_ = true;
        return;
      case Root::Key:
        if (blank(c)) return;
        if (c == '"') {
          keyBegin_ = pos_;
          inString_ = true;
          return;
        }
        // first_ lets {} through but not {"a":1,}, where a key has to follow the comma.
        if (c == '}' && first_) {
          depth_ = 0;
          root_ = Root::Done;
          return;
        }
        return fail("expected a key", c);
      case Root::Colon:
        if (blank(c)) return;
        if (c != ':') return fail("expected ':'", c);
        root_ = Root::Value;
        return;
      case Root::Value:
        if (blank(c)) return;
        valueBegin_ = pos_;
        root_ = Root::InValue;
        // Compares the key as spelt in the text. An items value that is not an array, such as
        // null, takes the ordinary path and is judged in readValue.
        if (c == '[' && key_ == "\"items\"") {
          inItems_ = true;
          elem_ = Elem::First;
          depth_ = 2;
          return;
        }
        if (c == ',' || c == '}' || c == ']' || c == ':') return fail("expected a value", c);
        return open(c);
      case Root::InValue:
        // Commas and braces inside strings or nested brackets never get here, because inString_
        // and deep() catch them first. This one therefore ends the value.
        if (c == ',' || c == '}') {
          // Blanks before the comma or brace are cut off: "a": 1 , gives the value 1.
          size_t end = pos_;
          while (end > valueBegin_ && blank(data[end - 1])) --end;
          fields.push_back({key_, std::string_view(data + valueBegin_, end - valueBegin_)});
          first_ = false;
          if (c == ',') {
            root_ = Root::Key;
          } else {
            depth_ = 0;
            root_ = Root::Done;
          }
          return;
        }
        return open(c);
      case Root::After:
        if (blank(c)) return;
        if (c == ',') {
          root_ = Root::Key;
        } else if (c == '}') {
          depth_ = 0;
          root_ = Root::Done;
        } else {
          fail("expected ',' or '}'", c);
        }
        return;
      case Root::Done:
        if (!blank(c)) fail("text after the list", c);
        return;
    }
  }

  // Within a value at the outer level: strings and brackets.
  void open(char c) {
    if (c == '"') inString_ = true;
    else if (c == '{' || c == '[') ++depth_;
    else if (c == '}' || c == ']') fail("unbalanced brackets", c);
  }

  // A closing bracket took depth_ back to the outer level.
  void closed(const char* data, size_t at, std::vector<std::pair<size_t, size_t>>& items) {
    // A value outside items needs nothing more here; the comma or brace that follows it records
    // the field.
    if (!inItems_) return;
    // Only the bracket that ends the item is checked against its opening one. Mixed-up brackets
    // further inside are left to the parse of the item.
    if (data[at] != '}') return fail("unbalanced brackets", data[at]);
    items.emplace_back(itemBegin_, at + 1 - itemBegin_);
    elem_ = Elem::After;
  }

  // Handles one interesting byte at `at` inside a value; true when the value ended.
  bool deepByte(const char* data, size_t at, std::vector<std::pair<size_t, size_t>>& items) {
    if (at < skipTo_) return false;
    char c = data[at];
    if (inString_) {
      // Skips the escaped byte. With a backslash at 10, skipTo_ is 12 and a quote at 11 does not
      // end the string; if byte 11 is a second backslash, a quote at 12 does. The offset is
      // absolute, so it also holds across blocks and calls.
      if (c == '\\') skipTo_ = at + 2;
      else if (c == '"') inString_ = false;
      return !deep();
    }
    switch (c) {
      case '"':
        inString_ = true;
        return false;
      case '{':
      case '[':
        ++depth_;
        return false;
      case '}':
      case ']':
        --depth_;
        if (!deep()) {
          // The block loop leaves pos_ at the start of its block, so it has to be set here before
          // closed can report an error at the right byte.
          pos_ = at;
          closed(data, at, items);
          return true;
        }
        return false;
      default:
        return false;  // a backslash outside a string: the value's parse rejects it
    }
  }

  void scanDeep(const char* data, size_t size, std::vector<std::pair<size_t, size_t>>& items) {
#if defined(__SSE2__)
    const __m128i q = _mm_set1_epi8('"'), bs = _mm_set1_epi8('\\'), ob = _mm_set1_epi8('{'),
                  cb = _mm_set1_epi8('}'), os = _mm_set1_epi8('['), cs = _mm_set1_epi8(']');
    // Tests 64 bytes at a time and gets one bit for each byte that is a quote, a backslash or a
    // bracket. Blocks without any, as in long strings, are passed over whole. Only bytes below
    // size are loaded.
    while (pos_ + 64 <= size) {
      uint64_t mask = 0;
      for (int k = 0; k < 4; ++k) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos_ + 16 * k));
        __m128i m = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, bs)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, ob), _mm_cmpeq_epi8(v, cb)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, os), _mm_cmpeq_epi8(v, cs))));
        // Each 16-byte step fills its own 16 bits: byte 20 of the block is bit 4 of step 1 and
        // lands in bit 20 of the mask.
        mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << (16 * k);
      }
      size_t base = pos_;
      while (mask) {
        // The lowest set bit is the earliest byte, and the next line clears it. Order matters,
        // since a quote decides whether later brackets count.
        size_t at = base + static_cast<size_t>(__builtin_ctzll(mask));
        mask &= mask - 1;
        if (deepByte(data, at, items)) {
          ++pos_;  // pos_ was set to the closing bracket
          return;
        }
      }
      pos_ = base + 64;
    }
#endif
    // The last bytes short of a full block, or the whole text where SSE2 is missing. It uses the
    // same deepByte, so both ways give the same spans.
    while (pos_ < size) {
      char c = data[pos_];
      if (c == '"' || c == '\\' || c == '{' || c == '}' || c == '[' || c == ']') {
        if (deepByte(data, pos_, items)) {
          ++pos_;
          return;
        }
      }
      ++pos_;
    }
  }

  size_t pos_ = 0;
  // 0 is outside the list, 1 in its outer object, 2 in the items array or in another bracketed
  // value, and 3 or more inside an item.
  int64_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;  // outer strings, a byte at a time
  size_t skipTo_ = 0;     // inner strings: the byte before this one was a backslash
  Root root_ = Root::Start;
  bool first_ = true;
  size_t keyBegin_ = 0, valueBegin_ = 0;
  std::string_view key_;
  bool inItems_ = false;
  Elem elem_ = Elem::First;
  size_t itemBegin_ = 0;
  std::string error_;
};

}  // namespace

// The scanner, the fields and the head belong to the reader's thread. What workers and reader
// share follows the mutex and is changed under it. onItems is set before any worker starts and
// stays as it is.
struct ListReader::Impl {
  size_t maxThreads = 0;
  ListItemsFn onItems;
  Scanner scanner;
  std::vector<Scanner::Field> fields;
  size_t fieldsRead = 0;
  std::vector<std::pair<size_t, size_t>> found;  // scanned, not yet in spans; this thread only
  od::parser smallParser;                        // the outer fields, this thread only
  ObjectList head;                               // kind, apiVersion, metadata
  bool sawItems = false;
  Status headError = Ok();

  std::mutex mu;
  std::condition_variable cv;
  const char* base = nullptr;
  // In list order, so an index here is the item's index in the list; next is the first one not yet
  // taken.
  std::vector<std::pair<size_t, size_t>> spans;  // items that may be taken
  size_t readable = 0;                           // bytes from base that may be read
  size_t next = 0;
  bool identityKnown = false;  // kind and apiVersion read: items can be written
  std::string kind, apiVersion;
  bool closing = false;
  bool failed = false;
  // The list index where the failed batch begins. SIZE_MAX lets the first failure in.
  size_t errorAt = SIZE_MAX;
  Status error = Ok();
  // Each batch under the index of its first item, in the order the workers finished.
  std::vector<std::pair<size_t, std::vector<KubeObject>>> done;
  size_t handedOut = 0;  // items that went to onItems
  std::vector<std::thread> threads;

  // Setting failed makes each worker leave after its current batch. They must be joined here,
  // since they read members and the caller's buffer, and destroying a running std::thread ends the
  // process.
  ~Impl() {
    {
      std::lock_guard lk(mu);
      closing = true;
      failed = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }

  // The outer fields found since last time.
  void readFields() {
    // Keeps the first error and still moves on, so each field is read once.
    for (; fieldsRead < fields.size(); ++fieldsRead) {
      const auto& f = fields[fieldsRead];
      if (auto st = readField(f); !st && headError) headError = st;
    }
  }

  Status readField(const Scanner::Field& f) {
    if (f.key == "\"items\"" && f.value.front() == '[') {
      sawItems = true;  // its items went their own way
      return Ok();
    }
    std::string key;
    {
      // Parsed from a padded copy, because the raw key may sit right at the end of the text
      // received so far. Parsing also resolves escapes, so an escaped spelling of "kind" is still
      // recognised.
      simdjson::padded_string k(f.key);
      od::document d;
      std::string_view s;
      if (auto e = smallParser.iterate(k).get(d)) return jsonError("invalid list", e);
      if (auto e = d.get_string().get(s)) return jsonError("invalid list", e);
      // s points into the parser's own memory, which the next parse reuses, so the key is copied
      // first.
      key.assign(s);
    }
    // In brackets, so that scalars read as values too.
    std::string wrapped;
    wrapped.reserve(f.value.size() + 2);
    wrapped.push_back('[');
    wrapped.append(f.value);
    wrapped.push_back(']');
    simdjson::padded_string v(wrapped);
    od::document doc;
    od::array arr;
    if (auto e = smallParser.iterate(v).get(doc)) return jsonError("invalid list", e);
    if (auto e = doc.get_array().get(arr)) return jsonError("invalid list", e);
    size_t count = 0;
    for (auto vr : arr) {
      od::value val;
      if (auto e = std::move(vr).get(val)) return jsonError("invalid list", e);
      if (count++) return Err("invalid list: two values for one key");
      TW_TRY(readValue(key, val));
    }
    if (count != 1) return Err("invalid list: a key without a value");
    if (!atEnd(doc)) return Err("invalid list: text after a value");
    return Ok();
  }

  Status readValue(const std::string& key, od::value& val) {
    std::string_view raw;
    if (key == "kind") {
      if (auto e = stringValue(val, head.kind, raw)) return jsonError("invalid list", e);
    } else if (key == "apiVersion") {
      if (auto e = stringValue(val, head.apiVersion, raw)) return jsonError("invalid list", e);
    } else if (key == "metadata") {
      od::object meta;
      if (auto e = val.get_object().get(meta)) return jsonError("invalid list metadata", e);
      for (auto mr : meta) {
        od::field mf;
        if (auto e = std::move(mr).get(mf)) return jsonError("invalid list metadata", e);
        std::string_view mkey;
        if (auto e = mf.unescaped_key().get(mkey)) return jsonError("invalid list metadata", e);
        // Other metadata entries are read too, because the on-demand parser checks only what is
        // read.
        std::string ignored;
        std::string_view mraw;
        std::string* dst = mkey == "resourceVersion" ? &head.resourceVersion
                           : mkey == "continue"      ? &head.continueToken
                                                     : &ignored;
        if (auto e = stringValue(mf.value(), *dst, mraw)) return jsonError("invalid list metadata", e);
      }
    } else if (key == "items") {
      // Only null is left here: an array under a key spelt with escapes is not split.
      sawItems = true;
      bool isNull = false;
      if (auto e = val.is_null().get(isNull)) return jsonError("invalid list items", e);
      if (!isNull) return jsonError("invalid list items", simdjson::INCORRECT_TYPE);
    } else {
      if (auto e = rawValue(val, raw)) return jsonError("invalid list", e);
    }
    return Ok();
  }

  // Items the scanner found become takeable once their padding has arrived.
  void publish(size_t size, bool last, size_t capacity) {
    // Counts the items from the front that can go out now. An item ending at byte 1000 needs size
    // to be at least 1000 + kPadding. Items are in text order, so trimming from the back is
    // enough; the rest stay in found for the next call.
    size_t upTo = found.size();
    if (!last) {
      while (upTo > 0 && found[upTo - 1].first + found[upTo - 1].second + kPadding > size) --upTo;
      // Workers wake for whole batches only.
      if (upTo < kBatch) return;
    }
    bool startThreads = false;
    // Rounded up: 130 items make (130 + 63) / 64 = 3 batches.
    size_t batches = (upTo + kBatch - 1) / kBatch;
    {
      std::lock_guard lk(mu);
      // Items may need the list's kind and apiVersion, which can stand after the items array.
      // Until both are seen, or the text has ended, no item may be written.
      if (!identityKnown && (last || (fieldSeen("\"kind\"") && fieldSeen("\"apiVersion\"")))) {
        identityKnown = true;
        kind = itemKind(head.kind);
        apiVersion = head.apiVersion;
      }
      spans.insert(spans.end(), found.begin(), found.begin() + static_cast<std::ptrdiff_t>(upTo));
      // At the end the padding behind the text counts as readable too; before that, only what has
      // arrived.
      readable = last ? capacity : size;
      if (last) closing = true;
      // Threads start at most once here. A list below kThreadsFrom is left to the work() call in
      // finish.
      startThreads = threads.empty() && maxThreads > 0 && identityKnown && spans.size() >= kThreadsFrom;
    }
    found.erase(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(upTo));
    if (startThreads) {
      for (size_t i = 0; i < maxThreads; ++i) threads.emplace_back([this] { work(); });
    }
    // At the end all must wake, since waiting workers have to see closing in order to leave.
    // Otherwise one wake-up per batch is enough.
    if (last || batches >= maxThreads) {
      cv.notify_all();
    } else {
      for (size_t i = 0; i < batches; ++i) cv.notify_one();
    }
  }

  // Compares raw spellings, quotes included. A key written with escapes is not seen here, and the
  // identity then waits for the end of the text.
  bool fieldSeen(std::string_view rawKey) const {
    for (const auto& f : fields)
      if (f.key == rawKey) return true;
    return false;
  }

  // Takes batches until none are left (on the reader's thread only once closing).
  void work() {
    // One parser and one set of buffers per thread: a simdjson parser must not be shared between
    // threads, and reusing it saves allocations.
    od::parser parser;
    std::string scratch, out;
    std::vector<std::pair<size_t, size_t>> mine;
    std::vector<std::string_view> texts;
    for (;;) {
      size_t first = 0, limit = 0;
      std::string k, av;
      {
        std::unique_lock lk(mu);
        // Before the end only full batches are taken, after it whatever is left. 130 items go out
        // as 0 to 63, 64 to 127 and, once closing is set, 128 and 129.
        cv.wait(lk, [&] {
          if (failed) return true;
          if (!identityKnown) return false;
          size_t ready = spans.size() - next;
          return ready >= kBatch || (closing && ready > 0) || (closing && ready == 0);
        });
        if (failed || next >= spans.size()) return;
        first = next;
        size_t end = std::min(spans.size(), next + kBatch);
        // Copied under the lock, because publish may grow spans and move its storage while this
        // batch is being worked on.
        mine.assign(spans.begin() + static_cast<std::ptrdiff_t>(first),
                    spans.begin() + static_cast<std::ptrdiff_t>(end));
        next = end;
        limit = readable;
        k = kind;
        av = apiVersion;
      }
      std::vector<KubeObject> objs;
      Status st = Ok();
      try {
        // The callback runs on whichever threads took the batches, several at once and in no fixed
        // order, so it must allow that. first is the list index of texts[0].
        if (onItems) {
          // Every span was published with its padding in the readable part.
          texts.clear();
          for (const auto& [at, len] : mine) texts.emplace_back(base + at, len);
          st = onItems(first, texts);
        } else {
          objs.reserve(mine.size());
          st = writeItems(parser, scratch, out, mine, limit, k, av, objs);
        }
      } catch (const std::exception& ex) {
        // An exception that left a thread's function would end the process, so it becomes an
        // ordinary error.
        st = Error(std::string("could not read the list: ") + ex.what());
      }
      std::lock_guard lk(mu);
      if (!st) {
        // When several batches fail, the one earliest in the list is reported.
        if (first < errorAt) {
          errorAt = first;
          error = st;
        }
        failed = true;
        cv.notify_all();
        return;
      }
      if (onItems)
        handedOut += mine.size();
      else
        done.emplace_back(first, std::move(objs));
    }
  }

  // Each item takes two steps: writeObject fills scratch and the identity, then finishObject
  // builds the final text from them with the list's kind and apiVersion. An item that cannot be
  // read fails the whole list.
  Status writeItems(od::parser& parser, std::string& scratch, std::string& out,
                    const std::vector<std::pair<size_t, size_t>>& items, size_t limit,
                    std::string_view k, std::string_view av, std::vector<KubeObject>& objs) {
    for (const auto& [at, len] : items) {
      KubeObject::Identity id;
      bool trailing = false;
      auto write = [&](simdjson::padded_string_view text) -> simdjson::error_code {
        od::document doc;
        od::object obj;
        if (auto e = parser.iterate(text).get(doc)) return e;
        if (auto e = doc.get_object().get(obj)) return e;
        // write may run a second time on repaired text, so what a failed first attempt left in the
        // identity is dropped.
        id = KubeObject::Identity{};
        if (auto e = writeObject(obj, scratch, id)) return e;
        trailing = !atEnd(doc);
        return simdjson::SUCCESS;
      };
      // Parsed in place, with the bytes that follow the item serving as padding. The capacity
      // counts from the item's start: at 1000 with a limit of 5000 it is 4000.
      auto e = write(simdjson::padded_string_view(base + at, len, limit - at));
      if (repairable(e)) {
        // One item with text that is not UTF-8 (or a lone surrogate) costs only that text.
        simdjson::padded_string fixed(repairJsonText(std::string_view(base + at, len)));
        e = write(fixed);
      }
      if (e) return jsonError("invalid list item", e);
      if (trailing) return Err("invalid list item: text after the object");
      if (auto e = finishObject(scratch, out, id, k, av)) return jsonError("invalid list item", e);
      objs.push_back(KubeObject::fromParts(out, std::move(id)));
    }
    return Ok();
  }
};

ListReader::ListReader(std::optional<size_t> threads, ListItemsFn onItems) : impl_(std::make_unique<Impl>()) {
  // Without a given count this takes the number of cores, held between 1 and 8, as
  // hardware_concurrency may return 0. A given 0 means no threads, and finish does all the work on
  // the caller's.
  impl_->maxThreads = threads ? *threads : std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
  impl_->onItems = std::move(onItems);
}

// Defined here because the unique_ptr needs the complete Impl to delete it.
ListReader::~ListReader() = default;

// size is the length of all text so far, not of the new part. Errors are not returned here: later
// calls do nothing, and finish reports them.
void ListReader::advance(const char* data, size_t size) {
  Impl& d = *impl_;
  if (!d.scanner.error().empty() || !d.headError) return;
  {
    std::lock_guard lk(d.mu);
    if (d.failed) return;
    d.base = data;
  }
  d.scanner.scan(data, size, d.found, d.fields);
  // Has to come before publish, which copies kind and apiVersion from the head as soon as their
  // keys have been seen.
  d.readFields();
  if (!d.scanner.error().empty() || !d.headError) return;
  d.publish(size, false, size);
}

Result<ObjectList> ListReader::finish(const char* data, size_t size, size_t capacity) {
  Impl& d = *impl_;
  if (capacity < size + kPadding) return Err("invalid list: the buffer lacks padding");
  advance(data, size);
  bool workerFailed = false;
  {
    std::lock_guard lk(d.mu);
    workerFailed = d.failed;
  }
  if (workerFailed) {
    // The scan stopped at the failure; what the workers found is the reason.
    d.cv.notify_all();
    // Joined before returning, so no worker still reads the buffer and the error can be read
    // without the lock.
    for (auto& t : d.threads) t.join();
    d.threads.clear();
    return d.error.error();
  }
  if (!d.scanner.error().empty()) return Err("invalid list: " + d.scanner.error());
  if (!d.headError) return d.headError.error();
  if (!d.scanner.complete()) return Err("invalid list: the text ends early");
  // {} is refused, but a list that names its kind and has no items key is an empty list.
  if (!d.sawItems && d.head.kind.empty()) return Err("invalid list: no items");
  d.publish(size, true, capacity);
  if (d.threads.empty() && d.maxThreads > 0 && d.spans.size() >= kThreadsFrom) {
    for (size_t i = 0; i < d.maxThreads; ++i) d.threads.emplace_back([&d] { d.work(); });
  }
  // The caller's thread takes batches as well, and for short lists it is the only one. closing is
  // set by now, so it returns once nothing is left.
  d.work();
  for (auto& t : d.threads) t.join();
  d.threads.clear();
  if (!d.error) return d.error.error();
  // Batches finish in any order; sorting by first index restores the order of the list.
  std::sort(d.done.begin(), d.done.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ObjectList list = std::move(d.head);
  list.items.reserve(d.spans.size());
  for (auto& [first, objs] : d.done)
    for (auto& o : objs) list.items.push_back(std::move(o));
  // Each published item must have ended up either as an object or with onItems.
  if (list.items.size() + d.handedOut != d.spans.size()) return Err("invalid list: items were lost");
  return list;
}

Result<ObjectList> readList(std::string_view json, ListItemsFn onItems) {
  simdjson::padded_string padded(json);
  // Declared after padded and so destroyed before it: on an early error the reader's destructor
  // still stops its workers while the text is alive.
  ListReader reader(std::nullopt, std::move(onItems));
  return reader.finish(padded.data(), padded.size(), padded.size() + kPadding);
}

}  // namespace tw::kube::internal
