// GET with redirects, for downloads of whole documents.
#include "platform/http/http.h"

namespace tw::http {

namespace {

std::string quoteText(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The server part and the path with its query; the fragment never leaves.
Result<Request> requestFor(std::string_view address) {
  size_t hash = address.find('#');
  if (hash != std::string_view::npos) address = address.substr(0, hash);
  size_t sep = address.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t slash = address.find_first_of("/?", start);
  std::string_view server = address.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(address.substr(slash));
  if (path[0] == '?') path = "/" + path;
  TW_ASSIGN(Url url, Url::parse(server));
  Request req;
  req.url = std::move(url);
  req.path = std::move(path);
  return req;
}

// A Location against the address it came from.
std::string resolve(const Request& from, std::string_view loc) {
  if (loc.find("://") != std::string_view::npos) return std::string(loc);
  std::string origin = from.url.scheme + "://" + from.url.hostPort();
  // Tested before the single slash, which would match too and take the host for a path.
  if (loc.substr(0, 2) == "//") return from.url.scheme + ":" + std::string(loc);
  if (!loc.empty() && loc[0] == '/') return origin + std::string(loc);
  // The query goes first because it may hold slashes. From "/a/b?x=1", dir becomes "/a/", so "c"
  // leads to "/a/c".
  std::string dir = from.path.substr(0, from.path.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  // A bare query keeps the last path segment: "?y=2" against "/a/b?x=1" gives "/a/b?y=2".
  if (!loc.empty() && loc[0] == '?') return origin + from.path.substr(0, from.path.find('?')) + std::string(loc);
  return origin + dir + std::string(loc);
}

}  // namespace

Result<GetResult> getFollowing(Client& client, const CallContext& ctx, std::string_view address,
                               const GetOptions& opts) {
  GetResult out;
  out.address = std::string(address);
  // A limit of 0 refuses the first redirect; a limit of n allows n + 1 requests.
  for (int redirects = 0;; ++redirects) {
    auto req = requestFor(out.address);
    if (!req) return wrap("Get " + quoteText(out.address), req.error());
    // New for each request, so a redirect's own body never reaches the result.
    std::string body;
    bool cut = false;
    std::function<bool(std::string_view)> onData = [&](std::string_view piece) {
      // body never grows past maxBody, so this cannot wrap. With maxBody 10 and 8 bytes held, a
      // piece of 5 adds 2, sets cut and stops the transfer; a piece of exactly 2 fits and isn't
      // cut.
      size_t room = opts.maxBody - body.size();
      if (piece.size() > room) {
        body.append(piece.substr(0, room));
        cut = true;
        return false;
      }
      body.append(piece);
      return true;
    };
    TW_ASSIGN(Response resp, client.stream(ctx, *req, onData));
    if (ctx.cancelled()) return wrap("Get " + quoteText(out.address), ctx.err().error());
    auto loc = resp.header("Location");
    if (isRedirect(resp.status) && loc && !loc->empty()) {
      if (redirects >= opts.maxRedirects)
        return Error("Get " + quoteText(out.address) + ": stopped after " + std::to_string(opts.maxRedirects) +
                     " redirects");
      std::string next = resolve(*req, *loc);
      auto to = requestFor(next);
      if (!to) return wrap("Get " + quoteText(next), to.error());
      if (opts.checkRedirect) {
        // Asked before anything is sent to the new address, so a refusal means that server is
        // never contacted.
        Status ok = opts.checkRedirect(req->url, to->url);
        if (!ok) return wrap("Get " + quoteText(next), ok.error());
      }
      out.address = std::move(next);
      continue;
    }
    // The streamed pieces become the body unless the response brought one, which is then held to
    // the same limit.
    if (resp.body.empty()) resp.body = std::move(body);
    if (resp.body.size() > opts.maxBody) {
      resp.body.resize(opts.maxBody);
      cut = true;
    }
    out.response = std::move(resp);
    out.truncated = cut;
    return out;
  }
}

}  // namespace tw::http
