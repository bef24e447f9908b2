#include "http/router.hpp"

#include <mutex>

namespace nw::http {

struct Router::Impl {
  std::vector<Middleware> middleware;
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes;  // path -> method -> handler
  struct MountEntry {
    std::string prefix;
    Handler h;
  };
  std::vector<MountEntry> mounts;  // longest prefix first
  Handler not_found = [](ResponseWriter& w, Request& r) { NotFound(w, r); };
  bool redirect_clean = false;

  std::once_flag once;
  Handler chained;  // middleware around Dispatch, built on first use

  void Dispatch(ResponseWriter& w, Request& r) const;
  const Handler& Chained() {
    std::call_once(once, [this] {
      chained = Chain(middleware, [this](ResponseWriter& w, Request& r) { Dispatch(w, r); });
    });
    return chained;
  }
};

namespace {

// The rest of `path` below the mount `prefix`, or nullopt when the mount does
// not take the path.
std::optional<std::string> MountRemainder(const std::string& prefix, const std::string& path) {
  if (prefix.empty() || prefix == "/") return path.empty() ? std::string("/") : path;
  if (prefix.back() == '/') {
    if (!path.starts_with(prefix)) return std::nullopt;
    return "/" + path.substr(prefix.size());
  }
  if (path == prefix) return std::string("/");
  if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/')
    return path.substr(prefix.size());
  return std::nullopt;
}

}  // namespace

Router::Router() : impl_(std::make_shared<Impl>()) {}

void Router::Use(Middleware m) { impl_->middleware.push_back(std::move(m)); }

void Router::Handle(std::string method, std::string path, Handler h) {
  impl_->routes[std::move(path)][std::move(method)] = std::move(h);
}

void Router::Mount(std::string prefix, Handler h) {
  auto& m = impl_->mounts;
  auto it = m.begin();
  while (it != m.end() && it->prefix.size() >= prefix.size()) ++it;
  m.insert(it, Impl::MountEntry{std::move(prefix), std::move(h)});
}

void Router::SetNotFound(Handler h) { impl_->not_found = std::move(h); }
void Router::SetRedirectCleanPath(bool on) { impl_->redirect_clean = on; }

void Router::Impl::Dispatch(ResponseWriter& w, Request& r) const {
  const std::string& path = r.RoutePath();
  if (auto it = routes.find(path); it != routes.end()) {
    const auto& methods = it->second;
    auto m = methods.find(r.Method);
    if (m == methods.end() && r.Method == "HEAD") m = methods.find("GET");
    if (m == methods.end()) m = methods.find("");
    if (m != methods.end()) {
      m->second(w, r);
      return;
    }
    std::string allow;
    for (const auto& [name, h] : methods) {
      if (!allow.empty()) allow += ", ";
      allow += name;
    }
    w.Header().Set("Allow", allow);
    WriteError(w, StatusMethodNotAllowed, "405 method not allowed");
    return;
  }
  for (const auto& mount : mounts) {
    auto rest = MountRemainder(mount.prefix, path);
    if (!rest) continue;
    std::optional<std::string> saved;
    if (&path != &r.URL.Path) saved = path;
    r.SetRoutePath(std::move(*rest));
    struct Restore {
      Request& r;
      std::optional<std::string>& saved;
      ~Restore() { r.SetRoutePath(std::move(saved)); }
    } restore{r, saved};
    mount.h(w, r);
    return;
  }
  not_found(w, r);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (impl_->redirect_clean && r.Method != "CONNECT" && &r.RoutePath() == &r.URL.Path && r.URL.Path != "*") {
    std::string clean = CleanPath(r.URL.Path);
    if (clean != r.URL.Path) {
      Url u;
      u.Path = clean;
      u.RawQuery = r.URL.RawQuery;
      Redirect(w, r, u.RequestURI(), StatusMovedPermanently);
      return;
    }
  }
  impl_->Chained()(w, r);
}

Handler Router::AsHandler() const {
  Router self = *this;
  return [self](ResponseWriter& w, Request& r) { self.ServeHTTP(w, r); };
}

}  // namespace nw::http
