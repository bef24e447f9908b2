#include "deviceevents/metadataevents/cloudevents.hpp"

#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace nw::metadataevents {

using ojson = nlohmann::ordered_json;

namespace {

ojson Items(const std::vector<SimpleItemJSON>& items) {
  ojson a = ojson::array();
  for (const auto& i : items) a.push_back(ojson{{"name", i.Name}, {"value", i.Value}});
  return a;
}

std::string B(std::string_view uri) { return "[" + std::string(uri) + "]"; }

}  // namespace

ojson EventJSON::ToJSON() const {
  ojson o;
  o["localAddress"] = LocalAddress;
  if (!PropertyOperation.empty()) o["propertyOperation"] = PropertyOperation;
  o["utcTimeStamp"] = UtcTimeStamp;
  o["topic"] = Topic;
  o["source"] = Items(Source);
  if (!Key.empty()) o["key"] = Items(Key);
  o["data"] = Items(Data);
  return o;
}

std::string replaceNamespaces(std::string topic, const Namespaces& declarations) {
  for (const auto& [prefix, uri] : declarations) {
    if (prefix.empty()) continue;
    topic = ReplaceAll(topic, prefix, B(uri));
  }
  return topic;
}

std::string getTopicWithNamespaces(const metadataXML& doc) {
  std::string topic = doc.Event.NotificationMessage.Topic;
  topic = replaceNamespaces(std::move(topic), doc.Namespaces_);
  topic = replaceNamespaces(std::move(topic), doc.Event.Namespaces_);
  topic = replaceNamespaces(std::move(topic), doc.Event.NotificationMessage.Namespaces_);
  return topic;
}

Result<EventJSON> createMetadataEventJSON(std::string_view host, const metadataXML& doc) {
  EventJSON e;
  e.Topic = getTopicWithNamespaces(doc);
  if (e.Topic.empty()) return Err("could not parse topic value from metadata xml");
  const message& m = doc.Event.NotificationMessage.Message;
  auto copy = [](const std::vector<simpleItem>& from, std::vector<SimpleItemJSON>& to) {
    for (const auto& i : from) to.push_back({i.Name, i.Value});
  };
  copy(m.Source, e.Source);
  copy(m.Key, e.Key);
  copy(m.Data, e.Data);
  if (e.Data.empty()) return Err("could not convert XML event data to JSON");
  e.LocalAddress = std::string(host);
  e.PropertyOperation = m.PropertyOperation;
  e.UtcTimeStamp = m.UtcTime;
  return e;
}

NiceNames::NiceNames(std::string v) {
  std::string V = B(v), O = B(kOnvifTopicNamespace);
  using R = Rule;
  rows_ = {
      {V + ":Uvro/Tavik/Camera", "tavik", R::ActiveInactive},
      {O + ":VideoAnalytics/" + V + ":Orrin/Camera", "tavik", R::ActiveInactive},
      {V + ":Call/StateChange", "callstate", R::CallState},
      {O + ":Device/Trigger/Relay", "relay", R::None},
      {O + ":Device/Trigger/DigitalInput", "digitalinput", R::None},
      {V + ":Uvro/Palisor/Camera", "palisor", R::ActiveInactive},
      {V + ":Uvro/Lingmar/Camera", "lingmar", R::ActiveInactive},
      {V + ":Uvro/Stirrane/Camera", "stirrane", R::ActiveInactive},
      {V + ":Uvro/Ambrex/Device", "ambrex", R::ActiveInactive},
      {V + ":Uvro/VEXOClarvo/Block", "clarvo-block", R::ActiveInactive},
      {V + ":Uvro/VEXOClarvo/Blur", "clarvo-blur", R::ActiveInactive},
      {V + ":Uvro/VEXOClarvo/Under-Exposure", "clarvo-underexposure", R::ActiveInactive},
      {V + ":Uvro/VEXOClarvo/Redirect", "clarvo-redirect", R::ActiveInactive},
      {V + ":Uvro/VEXOClarvo/Unsuitability", "clarvo-unsuitability", R::ActiveInactive},
      {V + ":Uvro/VEXOClarvo/Any-Active-Events", "clarvo-anyactiveevents", R::ActiveInactive},
  };
}

Result<NiceName> NiceNames::GetTopicNiceName(std::string_view eventJSON) const {
  ojson doc = ojson::parse(eventJSON, nullptr, false);
  std::string topic;
  std::vector<SimpleItemJSON> data;
  auto fail = [&](std::string_view why) {
    return Err("failed to unmarshal event data: %s, err: %w", eventJSON, Error(std::string(why)));
  };
  if (doc.is_discarded()) return fail("invalid JSON");
  if (!doc.is_object()) return fail("not an object");
  if (auto t = doc.find("topic"); t != doc.end() && !t->is_null()) {
    if (!t->is_string()) return fail("topic is not a string");
    topic = t->get<std::string>();
  }
  if (auto d = doc.find("data"); d != doc.end() && !d->is_null()) {
    if (!d->is_array()) return fail("data is not a list");
    for (const auto& i : *d) {
      if (!i.is_object()) return fail("data item is not an object");
      SimpleItemJSON item;
      if (auto n = i.find("name"); n != i.end() && n->is_string()) item.Name = n->get<std::string>();
      if (auto v = i.find("value"); v != i.end() && v->is_string()) item.Value = v->get<std::string>();
      data.push_back(std::move(item));
    }
  }
  if (topic.empty()) return Err("event topic is empty");
  const Row* row = nullptr;
  for (const auto& r : rows_)
    if (topic.starts_with(r.prefix)) {
      row = &r;
      break;
    }
  if (!row) return NiceName{};
  NiceName n{row->name, row->name};
  if (row->rule == Rule::CallState) {
    static const std::vector<std::pair<std::string_view, std::string_view>> reasons = {
        {"Busy", ".busy"},
        {"Denied", ".denied"},
        {"Failed", ".failed"},
        {"NoAnswer", ".noanswer"},
        {"Initiated", ".initiated"},
        {"Terminated", ".terminated"},
        {"IgnoredByDevice", ".ignoredbydevice"},
        {"AcceptedByDevice", ".acceptedbydevice"},
        {"AcceptedByRemote", ".acceptedbyremote"},
    };
    bool found = false;
    for (const auto& i : data) {
      if (i.Name != "Reason") continue;
      for (const auto& [value, suffix] : reasons)
        if (i.Value == value) {
          n.Full = row->name + std::string(suffix);
          found = true;
          break;
        }
      if (found) break;
    }
  } else if (row->rule == Rule::ActiveInactive) {
    for (const auto& i : data) {
      if (i.Name != "active") continue;
      if (i.Value == "1") {
        n.Full = row->name + ".active";
        break;
      }
      if (i.Value == "0") {
        n.Full = row->name + ".inactive";
        break;
      }
    }
  }
  return n;
}

bool NiceNames::IsNiceName(std::string_view name) const {
  for (const auto& r : rows_)
    if (r.name == name) return true;
  return false;
}

std::string NiceNames::GetTopicBaseNiceName(std::string_view text) const {
  for (const auto& r : rows_)
    if (text.starts_with(r.prefix) || r.name == text) return r.name;
  return "";
}

ojson createMetadataEvent(std::string_view id, TimePoint now, std::string_view orgID, std::string_view deviceKey,
                          std::string_view fullNiceName, const EventJSON& event) {
  ojson data;
  if (deviceKey.size() == 12)
    data["serial"] = deviceKey;
  else
    data["deviceId"] = deviceKey;
  data["eventData"] = event.ToJSON();
  ojson e;
  e["specversion"] = "1.0";
  e["type"] = fullNiceName.empty() ? std::string("com.vexo.mes.event") : "com.vexo.mes.event." + std::string(fullNiceName);
  e["subject"] = event.Topic;
  e["source"] = "metadata-events";
  e["time"] = FormatRFC3339Nano(now, true);
  e["id"] = "metadata-events-" + std::string(id);
  e["eventversion"] = "1";
  e["arn"] = Sprintf("arn:organization:%s::", orgID);
  e["datacontenttype"] = "application/json";
  e["data"] = std::move(data);
  return e;
}

}  // namespace nw::metadataevents

namespace nw::metadataevents {

namespace {
class clientDoer : public Doer {
 public:
  explicit clientDoer(httpclient::Client c) : c_(std::move(c)) {}
  Result<httpclient::Response> Do(httpclient::Request req) override { return c_.Do(std::move(req)); }

 private:
  httpclient::Client c_;
};
}  // namespace

DoerPtr ClientDoer(httpclient::Client client) { return std::make_shared<clientDoer>(std::move(client)); }

}  // namespace nw::metadataevents
