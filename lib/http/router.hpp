#pragma once
// Request router: exact routes by method and path, prefix mounts, and
// router-wide middleware.
//
//   http::Router r;
//   r.Use(http::Cors(opts));                          // outermost first
//   r.Handle("POST", "/onboard", onboard);            // exact path, one method
//   r.Mount("/devices/", proxy);                      // "/devices/" and below
//   r.Mount("/query", graphql);                       // "/query" and below
//   server.SetHandler(r.AsHandler());
//
// Matching, on the route path (the whole path at the top; the rest below
// the prefix inside a mount, so routers nest):
//  - an exact route for the path wins; a HEAD request falls back to the GET
//    route; a path with routes for other methods only is answered 405 with
//    "Allow";
//  - else the mount with the longest matching prefix: a prefix ending in "/"
//    takes every path that begins with it, a prefix without one takes the
//    path itself and every path below it; the mounted handler sees the
//    remainder as its route path ("/" when nothing remains) while URL.Path
//    stays whole;
//  - else 404 "404 page not found".
// Middleware wraps all of it, 404 and 405 answers included. With
// SetRedirectCleanPath, a path with doubled slashes or "." or ".." segments
// is answered 301 to its clean form (query kept) before any matching.
//
// Configure a router before serving with it; serving only reads it, from any
// number of threads.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/handler.hpp"

namespace nw::http {

class Router {
 public:
  Router();

  void Use(Middleware m);
  // `method` "" serves every method.
  void Handle(std::string method, std::string path, Handler h);
  void Mount(std::string prefix, Handler h);
  void SetNotFound(Handler h);
  void SetRedirectCleanPath(bool on);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that serves through this router (shares its routes).
  Handler AsHandler() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nw::http
