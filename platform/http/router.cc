/*
 * Picks a handler by request path: an exact pattern first, then the longest pattern ending in "/"
 * that begins the path, else 404. A path that lacks only the final "/" of a pattern is redirected.
 * Copies of a Router share one locked table, so a handler from AsHandler also sees patterns
 * registered later.
 */
#include <map>

#include "platform/http/server.h"
#include "platform/sync/mutex.h"

namespace nyrda::http {

struct Router::Routes {
  sync::Mutex mu;
  std::map<std::string, Handler> exact NY_GUARDED_BY(mu);
  std::map<std::string, Handler> subtree NY_GUARDED_BY(mu);  // patterns ending in "/"
};

Router::Router() : routes_(std::make_shared<Routes>()) {}

void Router::Handle(std::string pattern, Handler h) {
  sync::MutexLock g(routes_->mu);
  if (!pattern.empty() && pattern.back() == '/') {
    routes_->subtree[pattern] = std::move(h);
  } else {
    routes_->exact[pattern] = std::move(h);
  }
}

void Router::operator()(Request& r, ResponseWriter& w) const {
  // Copied under the lock and called after its release, so requests do not wait for each other's
  // handlers.
  Handler found;
  bool redirect = false;
  {
    sync::MutexLock g(routes_->mu);
    const std::string& path = r.Path();
    auto ex = routes_->exact.find(path);
    size_t best = 0;
    if (ex != routes_->exact.end()) {
      found = ex->second;
      best = path.size();
    }
    for (const auto& [p, h] : routes_->subtree) {
      if (p.size() > best && path.compare(0, p.size(), p) == 0) {
        found = h;
        best = p.size();
      }
    }
    // This overrides a shorter subtree match: with "/" and "/docs/" registered, "/docs" is
    // redirected rather than served by "/".
    if (ex == routes_->exact.end() && routes_->subtree.count(path + "/")) redirect = true;
  }
  if (redirect) {
    std::string loc = r.Path() + "/";
    if (!r.RawQuery().empty()) loc += "?" + r.RawQuery();
    w.SetHeader("Location", loc);
    WriteResponse(w, 301, "text/html; charset=utf-8",
                  "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n");
    return;
  }
  if (!found) {
    WriteResponse(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  found(r, w);
}

Handler Router::AsHandler() const {
  Router copy = *this;
  return [copy](Request& r, ResponseWriter& w) { copy(r, w); };
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](Request& r, ResponseWriter& w) {
    if (r.Path().compare(0, prefix.size(), prefix) != 0) {
      WriteResponse(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
      return;
    }
    // With the prefix "/api", h sees "/api/v1" as "/v1"; the full path is put back once h returns.
    std::string orig = r.Path();
    r.SetPath(orig.substr(prefix.size()));
    h(r, w);
    r.SetPath(orig);
  };
}

}  // namespace nyrda::http
