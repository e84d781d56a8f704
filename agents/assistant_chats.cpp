// Saved chats: one JSON file per chat in the data folder's "assistant" folder.
#include <dirent.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agents/assistant.h"
#include "platform/base/files.h"

namespace tw {

namespace {
// Used for keys, so a file with "Title" or "ID" is still listed. Only ASCII letters are folded.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The id becomes a file name, so only ASCII letters, digits and "-" pass, at most 64 of them. With
// no "/" or "." an id cannot lead out of the chat folder.
bool validChatID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id)
    if (!std::isalnum(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) > 127) {
      if (ch != '-') return false;
    }
  return true;
}
constexpr const char* kSuffix = ".json";
// A saved chat is at most this big; a bigger file is not ours.
constexpr size_t kMaxChatFile = 256u << 20;
}  // namespace

void to_json(OrderedJson& j, const ChatSummary& s) {
  j = OrderedJson::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["updated"] = s.updated;
}

// Every method that takes an id to a file goes through here, so this is the one place where ids
// are checked. An empty data folder gives the same error as a bad id.
Result<std::string> Assistant::chatPath(const std::string& id) {
  if (!validChatID(id) || clusters_.dir().empty()) return Err("invalid chat");
  return joinPath(joinPath(clusters_.dir(), "assistant"), id + kSuffix);
}

// A missing folder means no chats yet and gives an empty list. Files that cannot be parsed or do
// not fit are left out, so one bad file does not hide the others.
Result<std::vector<ChatSummary>> Assistant::Chats(const CallContext&) {
  std::vector<ChatSummary> out;
  if (clusters_.dir().empty()) return out;
  std::string folder = joinPath(clusters_.dir(), "assistant");
  DIR* d = opendir(folder.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The size must be above 5, so a file named just ".json", which would have an empty id, is
    // passed over.
    if (n.size() > 5 && n.compare(n.size() - 5, 5, kSuffix) == 0) names.push_back(std::move(n));
  }
  closedir(d);
  // Only three keys of files that hold whole conversations: no tree is built.
  simdjson::dom::parser parser;
  for (const auto& n : names) {
    simdjson::dom::object obj;
    if (parser.load(joinPath(folder, n)).get(obj) != simdjson::SUCCESS) continue;
    ChatSummary c;
    bool ok = true;
    for (auto field : obj) {
      std::string* into = nullptr;
      if (equalFoldASCII(field.key, "id")) into = &c.id;
      else if (equalFoldASCII(field.key, "title")) into = &c.title;
      else if (equalFoldASCII(field.key, "updated")) into = &c.updated;
      if (!into || field.value.is_null()) continue;
      std::string_view v;
      if (field.value.get_string().get(v) != simdjson::SUCCESS) {
        ok = false;
        break;
      }
      // Copies the text, because the view points into the parser's buffer, which the next load
      // reuses.
      into->assign(v);
    }
    // Pruning deletes by id: a file whose name is not its id must never stand for it.
    if (!ok || c.id.empty() || n != c.id + kSuffix || !validChatID(c.id)) continue;
    out.push_back(std::move(c));
  }
  // Newest first, comparing the stamps as plain strings. A chat without one sorts last and is thus
  // the first to be pruned. SaveTurns depends on this order.
  std::sort(out.begin(), out.end(), [](const ChatSummary& a, const ChatSummary& b) { return a.updated > b.updated; });
  return out;
}

// Joins two halves: the page's turns from the argument and the model's messages from memory. The
// turns are parsed before anything is written, so bad input leaves the old file as it was.
Status Assistant::SaveTurns(const CallContext& ctx, std::string id, std::string turns) {
  TW_ASSIGN(std::string path, chatPath(id));
  auto t = parseOrderedJson(turns);
  if (!t) return Err("the turns are not JSON");
  auto c = chat(id);
  std::string title, created, model, updated = now();
  Json messages;
  {
    // Copies under the lock and writes the file after it, so slow disk work does not hold up a
    // running exchange.
    std::lock_guard lk(c->mu);
    title = c->title;
    created = c->created;
    model = c->model;
    messages = c->messages;
  }
  // A chat with no stored messages has nothing to go on from, so no file is made and the call
  // still succeeds.
  if (messages.empty()) return Ok();
  if (created.empty()) created = updated;
  std::string text = "{\"id\":" + dump(Json(id)) + ",\"title\":" + dump(Json(title)) +
                     ",\"created\":" + dump(Json(created)) + ",\"updated\":" + dump(Json(updated)) +
                     ",\"model\":" + dump(Json(model)) + ",\"messages\":" + dump(messages) +
                     ",\"turns\":" + dump(*t) + "}";
  TW_TRY(makeDirs(dirName(path)));
  TW_TRY(writeFileAtomic(path, text));
  auto list = Chats(ctx);
  // Runs after the write, so the new file counts too. With 102 chats, indexes 100 and 101, the two
  // oldest, are deleted. A failed deletion is ignored, as the save itself has worked.
  if (list && list->size() > kMaxChats)
    for (size_t i = kMaxChats; i < list->size(); i++) (void)Delete(ctx, (*list)[i].id);
  return Ok();
}

Result<std::string> Assistant::Open(const CallContext&, std::string id) {
  TW_ASSIGN(std::string path, chatPath(id));
  auto text = readFileLimited(path, kMaxChatFile);
  if (!text) return Err("this chat is no longer saved");
  // Ordered, so the page gets its turns back as it wrote them.
  auto oj = parseOrderedJson(*text);
  if (!oj) return wrap("this chat cannot be read", oj.error());
  if (!oj->is_object()) return Err("this chat cannot be read: not an object");
  OrderedJson turnsValue = oj->contains("turns") ? (*oj)["turns"] : OrderedJson();
  // Taken out before the conversion to Json, which sorts object keys and would otherwise also copy
  // the turns for nothing.
  oj->erase("turns");
  Json file(*oj);
  Reader r(file, true);
  std::string fields[4];
  const char* names[4] = {"title", "created", "model", "updated"};
  for (int i = 0; i < 4; i++) {
    auto v = r.optionalString(names[i]);
    if (!v) return wrap("this chat cannot be read", v.error());
    fields[i] = v->value_or("");
  }
  const Json* messages = r.find("messages");
  if (messages && !messages->is_array() && !messages->is_null())
    return Err("this chat cannot be read: messages: want a list");
  // Reached only after all checks, so an unreadable file neither creates a chat in memory nor
  // changes one.
  auto c = chat(id);
  {
    std::lock_guard lk(c->mu);
    // During an exchange the memory is newer than the file, and the running send will write its
    // own copy back, so only the turns are returned then.
    if (!c->busy) {
      c->messages = messages && messages->is_array() ? *messages : Json::array();
      c->title = fields[0];
      c->created = fields[1];
      c->model = fields[2];
    }
  }
  return dump(turnsValue);
}

Status Assistant::Delete(const CallContext& ctx, std::string id) {
  TW_ASSIGN(std::string path, chatPath(id));
  TW_TRY(Reset(ctx, id));
  // A file that is not there counts as deleted, since a chat may never have been saved.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Err("could not remove the chat: " + std::string(std::strerror(errno)));
  return Ok();
}

}  // namespace tw
