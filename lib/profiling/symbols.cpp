/*
 * Turns code addresses into readable text with dladdr, which sees only the dynamic symbols of
 * loaded modules, and demangles the C++ names it finds.
 */
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>

#include "profiling/profiling.hpp"
#include "util/format.hpp"

namespace nw::profiling {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler returns a malloc'ed buffer, hence std::free; a plain C name such as main fails
  // to demangle and is returned as it came.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

std::string Base(const char* path) {
  std::string_view p(path ? path : "");
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

std::string Symbolize(uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0) return "?";
  if (info.dli_sname && info.dli_saddr)
    return Sprintf("%s+%#x", Demangle(info.dli_sname), pc - reinterpret_cast<uintptr_t>(info.dli_saddr));
  // No symbol covers pc, so the offset counts from the module's load base: pc 0x7f0000001234 in
  // libx.so loaded at 0x7f0000000000 gives libx.so+0x1234.
  return Sprintf("%s+%#x", Base(info.dli_fname), pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

std::string FunctionName(uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || !info.dli_sname) return "";
  return Demangle(info.dli_sname);
}

}  // namespace nw::profiling
