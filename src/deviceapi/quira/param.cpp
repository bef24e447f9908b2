#include "deviceapi/quira/param.hpp"

#include <re2/re2.h>

#include "deviceapi/quira/form.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::quira::param {

std::string createPropertiesGetSegment(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += FormEscape(n);
  }
  return out;
}

Result<ParameterMap> getParameterValues(std::string_view answer, const std::vector<std::string>& names) {
  ParameterMap out;
  re2::StringPiece input(answer.data(), answer.size());
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // names and answers are bytes
  options.set_log_errors(false);
  for (const auto& name : names) {
    RE2 re("(?m)^(?:root\\.)?" + RE2::QuoteMeta(name) + "=(.*?)\\r?\\n", options);
    if (!re.ok()) return Err("could not parse parameters: %s", re.error());
    std::string value;
    if (RE2::PartialMatch(input, re, &value)) out[name] = std::move(value);
  }
  return out;
}

Result<ParameterMap> Handler::getParamsInternal(const Context& ctx, const Device& device,
                                                const std::vector<std::string>& names) const {
  if (names.empty()) return Err("no parameters requested");
  auto body = CgiClient->GetTextRequest(
      ctx, kTimeout, device,
      "vexo-cgi/admin/param.cgi?action=list&usergroup=admin&group=" + createPropertiesGetSegment(names));
  if (!body) return Unexpected(body.error());
  return getParameterValues(*body, names);
}

Result<TryResult> Handler::TryGetParameter(const Context& ctx, const Device& device, const std::string& name) const {
  auto values = getParamsInternal(ctx, device, {name});
  if (!values) return Unexpected(values.error());
  auto it = values->find(name);
  if (it == values->end()) return TryResult{};
  return TryResult{it->second, true};
}

Result<std::string> Handler::GetParameter(const Context& ctx, const Device& device, const std::string& name) const {
  auto r = TryGetParameter(ctx, device, name);
  if (!r) return Unexpected(r.error());
  if (!r->Found) return Err("failed to get parameter %s from %s", name, device);
  return r->Value;
}

Result<ParameterMap> Handler::TryGetParameters(const Context& ctx, const Device& device,
                                               const std::vector<std::string>& names) const {
  return getParamsInternal(ctx, device, names);
}

Result<ParameterMap> Handler::GetParameters(const Context& ctx, const Device& device,
                                            const std::vector<std::string>& names) const {
  auto values = getParamsInternal(ctx, device, names);
  if (!values) return Unexpected(values.error());
  std::vector<std::string> missing;
  for (const auto& n : names)
    if (!values->contains(n)) missing.push_back(n);
  if (!missing.empty()) return Err("failed to get some parameters from ;%s, %v", device, missing);
  return values;
}

Result<void> Handler::setParamsInternal(const Context& ctx, const Device& device, const ParameterMap& params,
                                        bool tryOnly) const {
  if (params.empty()) return Err("need to specify at least one parameter to set");
  if (auto ok = ParseURL(device.URL); !ok) return Err("could not create url %s", ok.error());
  Form form;
  form.Add("action", "update");
  for (const auto& [name, value] : params) form.Add(name, value);
  auto body = CgiClient->GetTextRequest(ctx, kTimeout, device, "vexo-cgi/admin/param.cgi?" + form.EncodeSorted());
  if (!body) return Unexpected(body.error());
  // The device refuses with an answer that begins "# Error: ".
  if (!tryOnly && body->size() >= 9 && EqualFold(std::string_view(*body).substr(0, 9), "# Error: "))
    return Err("at least one parameter could not be set %s", *body);
  return {};
}

Result<void> Handler::SetParameter(const Context& ctx, const Device& device, const std::string& name,
                                   const std::string& value) const {
  return setParamsInternal(ctx, device, {{name, value}}, false);
}

Result<void> Handler::TrySetParameter(const Context& ctx, const Device& device, const std::string& name,
                                      const std::string& value) const {
  return setParamsInternal(ctx, device, {{name, value}}, true);
}

Result<void> Handler::SetParameters(const Context& ctx, const Device& device, const ParameterMap& params) const {
  return setParamsInternal(ctx, device, params, false);
}

Result<void> Handler::TrySetParameters(const Context& ctx, const Device& device, const ParameterMap& params) const {
  return setParamsInternal(ctx, device, params, true);
}

}  // namespace nw::quira::param
