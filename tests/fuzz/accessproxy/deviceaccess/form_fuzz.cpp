// Fuzz target: the device-access proxy's text parsers of request parts: the
// lenient and the strict form decoder with the canonical encoder (a decoded
// form encodes and decodes back to itself), query duplicates, and the path
// normalisation that picks the rule (dot segments resolved to a fixed
// point).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accessproxy/deviceaccess/checks.hpp"
#include "accessproxy/deviceaccess/log.hpp"
#include "accessproxy/deviceaccess/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nw::deviceaccess;
  static bool quiet = (SetDefaultHandler(nullptr), true);
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);

  auto lenient = ParseForm(text);
  std::string encoded = FormEncode(lenient.Values);
  auto again = ParseForm(encoded);
  if (again.Err || again.Values != lenient.Values) std::abort();
  (void)findDuplicate(text);
  (void)FormUnescape(text);

  auto req = nw::httpclient::Request{};
  req.Method = "POST";
  req.URL = "http://127.0.0.12/vexo-cgi/pwdgrp.cgi";
  req.Header.Set("Content-Length", std::to_string(text.size()));
  req.SetBody(text);
  RequestContext ctx(req);
  if (auto strict = GetQueryBodyWithoutDuplicate(ctx, kBodyLimit)) {
    auto back = ParseForm(FormEncode(*strict));
    if (back.Err || back.Values != *strict) std::abort();
  }

  std::string path = "/" + text;
  std::string key = preProcessPath(path);
  (void)extractServiceName(path);
  std::string resolved = RemoveDotSegments(path);
  if (RemoveDotSegments(resolved) != resolved) std::abort();
  (void)key;
  (void)GetDigestUsername(text);
  (void)GetBasicUsername(text);
  return 0;
}
