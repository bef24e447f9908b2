// Event records, nice names, the envelope and the sender.

#include "deviceevents/metadataevents/cloudevents.hpp"

#include <gtest/gtest.h>

#include <future>

#include "support/fake_time.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {
namespace {

using ojson = nlohmann::ordered_json;
// Covers the path of an event from XML document to posted request: topic names, the JSON record,
// the envelope, then the sender's attempts and queues. The first tests call functions directly and
// compare whole texts. The sender tests plug in ListDoer, which records requests, answers from a
// list and can hold a delivery in a hook, mostly with a fake clock that the test moves by hand. V
// and O are the bracketed namespaces as they stand in a record's topic.
const std::string V = "[" + std::string(kDefaultVendorTopicNamespace) + "]";
const std::string O = "[" + std::string(kOnvifTopicNamespace) + "]";

// Goes through ToJSON, so the name lookup is tested on the same text form that real records have.
std::string EventText(const std::string& topic, std::vector<SimpleItemJSON> data) {
  EventJSON e{.LocalAddress = "10.0.0.5", .UtcTimeStamp = "t", .Topic = topic, .Data = std::move(data)};
  return JSONText(e.ToJSON());
}

TEST(NiceNames, Table) {
  NiceNames n;
  // The base name follows from the start of the topic, the suffix from the data items. For
  // "active", 1 and 0 give .active and .inactive, while "true" or "2" give nothing and the search
  // goes on to the next item. Call reasons match by exact case ("Busy", not "busy") but appear in
  // lower case. An unknown topic succeeds with empty names.
  struct Case {
    std::string topic;
    std::vector<SimpleItemJSON> data;
    std::string base, full;
  } cases[] = {
      {V + ":Uvro/Palisor/Camera1Profile1", {{"active", "1"}}, "palisor", "palisor.active"},
      {V + ":Uvro/Palisor/Camera1Profile1", {{"active", "0"}}, "palisor", "palisor.inactive"},
      {V + ":Uvro/Palisor/Camera1Profile1", {{"active", "true"}}, "palisor", "palisor"},
      {V + ":Uvro/Palisor/Camera1", {{"x", "1"}, {"active", "2"}, {"active", "1"}}, "palisor", "palisor.active"},
      {O + ":VideoAnalytics/" + V + ":Orrin/Camera1", {{"active", "1"}}, "tavik", "tavik.active"},
      {O + ":Device/Trigger/Relay", {{"LogicalState", "active"}}, "relay", "relay"},
      {O + ":Device/Trigger/DigitalInput", {}, "digitalinput", "digitalinput"},
      {V + ":Call/StateChange", {{"Reason", "Busy"}}, "callstate", "callstate.busy"},
      {V + ":Call/StateChange", {{"Reason", "busy"}}, "callstate", "callstate"},
      {V + ":Call/StateChange", {{"Reason", "x"}, {"Reason", "AcceptedByRemote"}}, "callstate",
       "callstate.acceptedbyremote"},
      {V + ":Uvro/VEXOClarvo/Any-Active-Events", {{"active", "0"}}, "clarvo-anyactiveevents",
       "clarvo-anyactiveevents.inactive"},
      {"tns1:Other/Topic", {}, "", ""},
  };
  for (const auto& c : cases) {
    auto got = n.GetTopicNiceName(EventText(c.topic, c.data));
    ASSERT_TRUE(got) << c.topic;
    EXPECT_EQ(got->Base, c.base) << c.topic;
    EXPECT_EQ(got->Full, c.full) << c.topic;
  }
  // rfind with position 0 is a prefix test; the text after it comes from the JSON parser.
  EXPECT_EQ(n.GetTopicNiceName("{").error().Message().rfind("failed to unmarshal event data: {, err: ", 0), 0u);
  EXPECT_EQ(n.GetTopicNiceName(R"({"topic": ""})").error().Message(), "event topic is empty");
  // Only base names count as nice names, not those with a state suffix.
  EXPECT_TRUE(n.IsNiceName("relay"));
  EXPECT_FALSE(n.IsNiceName("relay.active"));
  EXPECT_EQ(n.GetTopicBaseNiceName(O + ":Device/Trigger/Relay/x"), "relay");
  // A name that is already nice comes back unchanged, so callers may pass either form.
  EXPECT_EQ(n.GetTopicBaseNiceName("callstate"), "callstate");
  // Pins the size of the prefix table: adding or removing a mapping must change this number too.
  EXPECT_EQ(n.prefixMap().size(), 15u);
}

// The two prefixes are declared at different levels, tns1 on the root and tnsvexo on the
// notification message, so resolving a topic that uses both has to look at both.
metadataXML Doc(std::string topic) {
  metadataXML m;
  m.Namespaces_ = {{"tns1", std::string(kOnvifTopicNamespace)}};
  m.Event.NotificationMessage.Namespaces_ = {{"tnsvexo", std::string(kDefaultVendorTopicNamespace)}};
  m.Event.NotificationMessage.Topic = std::move(topic);
  m.Event.NotificationMessage.Message.UtcTime = "2026-01-05T09:30:00Z";
  return m;
}

TEST(Record, FromDocument) {
  auto m = Doc("tns1:Device/Trigger/Relay");
  m.Event.NotificationMessage.Message.Data = {{"LogicalState", "active"}};
  auto e = createMetadataEventJSON("10.0.0.5:8080", m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Topic, O + ":Device/Trigger/Relay");
  // Empty fields are not treated alike: source is written as [] while propertyOperation and key
  // are left out.
  EXPECT_EQ(JSONText(e->ToJSON()),
            R"({"localAddress":"10.0.0.5:8080","utcTimeStamp":"2026-01-05T09:30:00Z","topic":")" + O +
                R"(:Device/Trigger/Relay","source":[],"data":[{"name":"LogicalState","value":"active"}]})");

  // Source items alone are not enough; a record needs data items.
  auto noData = Doc("tns1:Device/Trigger/Relay");
  noData.Event.NotificationMessage.Message.Source = {{"port", "1"}};
  EXPECT_EQ(createMetadataEventJSON("h", noData).error().Message(), "could not convert XML event data to JSON");
  // This document lacks data as well, so the message also shows that the topic is checked first.
  EXPECT_EQ(createMetadataEventJSON("h", Doc("")).error().Message(), "could not parse topic value from metadata xml");

  // Each prefix in the path is replaced where it stands, not just the leading one.
  auto nested = Doc("tns1:VideoAnalytics/tnsvexo:Orrin/Camera1");
  EXPECT_EQ(getTopicWithNamespaces(nested), O + ":VideoAnalytics/" + V + ":Orrin/Camera1");
}

TEST(Envelope, Form) {
  EventJSON e{.LocalAddress = "h", .PropertyOperation = "Changed", .UtcTimeStamp = "u", .Topic = "T",
              .Key = {{"k", "v"}}, .Data = {{"d", "1"}}};
  // The .123 seconds in this value check that the envelope's time keeps its milliseconds.
  TimePoint now = FromUnixNano(1767605400123000000LL);
  auto env = createMetadataEvent("0f8fad5b-d9cb-469f-a165-70867728950e", now, "org1", "ACCC8E000001", "relay", e);
  // Comparing the full text fixes the order of the members as well as their values.
  EXPECT_EQ(JSONText(env),
            R"({"specversion":"1.0","type":"com.vexo.mes.event.relay","subject":"T","source":"metadata-events",)"
            R"("time":"2026-01-05T09:30:00.123Z","id":"metadata-events-0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("eventversion":"1","arn":"arn:organization:org1::","datacontenttype":"application/json",)"
            R"("data":{"serial":"ACCC8E000001","eventData":{"localAddress":"h","propertyOperation":"Changed",)"
            R"("utcTimeStamp":"u","topic":"T","source":[],"key":[{"name":"k","value":"v"}],)"
            R"("data":[{"name":"d","value":"1"}]}}})");
  // Device keys of 11 and 13 characters, one either side of the 12 in ACCC8E000001. Only the
  // 12-character key above is sent as serial; these go out as deviceId. The empty nice name leaves
  // the type without a suffix.
  for (std::string key : {"ACCC8E00000", "ACCC8E0000012"}) {
    auto other = createMetadataEvent("id", now, "o", key, "", e);
    EXPECT_EQ(other["data"]["deviceId"], key);
    EXPECT_FALSE(other["data"].contains("serial"));
    EXPECT_EQ(other["type"], "com.vexo.mes.event");
  }
}

// A doer whose answers come from a list, one per request.
class ListDoer : public Doer {
 public:
  // Guards seen, which sender threads append to while the test waits on it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> statuses;  // 0: transport failure
  std::vector<httpclient::Request> seen;
  std::function<void(const httpclient::Request&)> onRequest;
  Result<httpclient::Response> Do(httpclient::Request req) override {
    int status;
    {
      std::lock_guard l(mu);
      // The index is the number of requests before this one, so it must be read before the push.
      // With {503, 202} the first request finds 0 entries and gets 503, the second gets 202;
      // requests past the end of the list get 202.
      status = seen.size() < statuses.size() ? statuses[seen.size()] : 202;
      seen.push_back(req);
      cv.notify_all();
    }
    // The hook runs without the lock because it may block for long, and WaitFor needs the mutex
    // meanwhile.
    if (onRequest) onRequest(req);
    if (status == 0) return Err("connection reset by peer");
    return httpclient::MakeResponse(status, status == 202 ? "" : "why");
  }
  // Returns once the nth request has been recorded, which is before its answer: a held delivery
  // already counts.
  void WaitFor(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return seen.size() >= n; });
  }
};

TEST(Sender, Attempts) {
  struct Case {
    // Only 202 is success; 200 and 201 fail at once. A 503 is tried again, up to the 3 attempts
    // allowed, while a transport failure ends the call even when attempts remain, as in the last
    // row.
    std::vector<int> statuses;
    std::string err;
    size_t requests;
  } cases[] = {
      {{202}, "", 1},
      {{201}, "failed to send event to backend, statusCode 201, body: why", 1},
      {{200}, "failed to send event to backend, statusCode 200, body: why", 1},
      {{503, 503, 503}, "failed to send event to backend after 3 attempts", 3},
      {{503, 202}, "", 2},
      {{503, 0}, "could not send request: connection reset by peer", 2},
  };
  for (const auto& c : cases) {
    auto time = std::make_shared<nwtest::FakeTime>();
    auto doer = std::make_shared<ListDoer>();
    doer->statuses = c.statuses;
    eventSender s({.config = {.BackendURL = "https://mes.test", .OrgID = "o"}, .doer = doer, .Time = time});
    // The call blocks on the fake clock between attempts, so it has to run on another thread.
    auto run = std::async(std::launch::async,
                          [&] { return s.retrySendMetadataEvent(Context::Background(), "ACCC8E000001", "{}", 3); });
    // One pause lies between two requests. Waiting for the request and then for its timer keeps
    // the clock from moving before the pause has begun, which would leave the call asleep.
    for (size_t i = 1; i < c.requests; ++i) {
      doer->WaitFor(i);
      ASSERT_TRUE(time->WaitForTimerDueIn(std::chrono::seconds(1)));
      time->Advance(std::chrono::seconds(1));
    }
    // A pause also follows the last failed attempt. For three 503s the loop above covers two
    // pauses and this the third, without which run.get() would never return.
    if (c.statuses.back() >= 500) {
      doer->WaitFor(c.requests);
      ASSERT_TRUE(time->WaitForTimerDueIn(std::chrono::seconds(1)));
      time->Advance(std::chrono::seconds(1));
    }
    auto r = run.get();
    // seen is read without the lock from here on, which is sound because the call has returned and
    // no other thread posts.
    EXPECT_EQ(doer->seen.size(), c.requests);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      EXPECT_EQ(r ? "" : r.error().Message(), c.err);
    }
    const auto& req = doer->seen[0];
    EXPECT_EQ(req.URL, "https://mes.test/events");
    EXPECT_EQ(req.Header.Get("User-Agent"), "VEXOMetadataService");
    EXPECT_EQ(req.Header.Get("Content-Type"), "application/json");
    EXPECT_TRUE(req.Header.Get("x-vexo-correlation-id").starts_with("vexo-metadata-events-ACCC8E000001-"));
    if (doer->seen.size() > 1) {
      // Each attempt carries a correlation ID of its own, so repeats can be told apart.
      EXPECT_NE(doer->seen[0].Header.Get("x-vexo-correlation-id"), doer->seen[1].Header.Get("x-vexo-correlation-id"));
    }
  }
}

TEST(Sender, DeliveriesOutliveTheStreamConnection) {
  auto doer = std::make_shared<ListDoer>();
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> cancelledDuring{false};
  // The context is looked at only after the gate opens, and by then the stream has ended. A
  // delivery that used the stream's context would find it done.
  doer->onRequest = [&](const httpclient::Request& r) {
    gate.wait();
    cancelledDuring = r.Ctx.Done();
  };
  eventSender s({.config = {.BackendURL = "https://mes.test"}, .doer = doer});
  ASSERT_TRUE(s.Start(Context::Background()));
  auto [stream, endStream] = WithCancel(Context::Background());
  EventJSON e{.Topic = "T", .Data = {{"d", "1"}}};
  ASSERT_TRUE(s.sendMetadataEvent(stream, "ACCC8E000001", "", e));
  // The delivery must be in flight before the stream ends, or the test would not cover a cancel in
  // mid-request.
  doer->WaitFor(1);
  endStream();  // the stream reconnects
  release.set_value();
  s.Stop();
  EXPECT_FALSE(cancelledDuring);
}

// What a sender whose first delivery hangs until released ends up posting:
// each send is {device, topic}; the first goes in flight at once, the rest
// wait within the bounds.
struct Posted {
  std::vector<std::string> subjects;
  uint64_t dropped = 0;
  size_t waitingBytes = 0;  // before the release
};
Posted SendWhileTheFirstHangs(size_t perDevice, size_t all,
                              const std::vector<std::pair<std::string, std::string>>& sends) {
  auto doer = std::make_shared<ListDoer>();
  std::promise<void> release;
  auto gate = release.get_future().share();
  doer->onRequest = [&](const httpclient::Request&) { gate.wait(); };
  // A fixed clock, so that every envelope has the same size.
  eventSender s({.config = {.BackendURL = "https://mes.test"},
                 .doer = doer,
                 .Time = std::make_shared<nwtest::FakeTime>(),
                 .Senders = 1,
                 .QueueBytesPerDevice = perDevice,
                 .QueueBytes = all});
  EXPECT_TRUE(s.Start(Context::Background()));
  Posted out;
  for (size_t i = 0; i < sends.size(); ++i) {
    EventJSON e{.Topic = sends[i].second, .Data = {{"d", "1"}}};
    EXPECT_TRUE(s.sendMetadataEvent(Context::Background(), sends[i].first, "", e));
    // Once in flight, the first event no longer counts as waiting, which makes the byte counts
    // exact. If it was dropped for its size no request will come, and waiting for one would hang.
    if (i == 0 && s.Dropped() == 0) doer->WaitFor(1);  // in flight
  }
  // Both numbers are taken while the gate is shut; after the release the queue drains.
  out.dropped = s.Dropped();
  out.waitingBytes = s.WaitingBytes();
  release.set_value();
  // Waits for each event that was not dropped, so the list of subjects is complete before the
  // sender stops.
  doer->WaitFor(sends.size() - out.dropped);
  s.Stop();
  for (auto& r : doer->seen) {
    auto body = (*r.GetBody());
    // One read is expected to take the whole body. An envelope over 4096 bytes would be cut off
    // and fail to parse.
    std::string text(4096, '\0');
    text.resize(*body->Read(text.data(), text.size()));
    // The subject is the topic, by which the table below names its events.
    out.subjects.push_back(ojson::parse(text)["subject"]);
  }
  return out;
}

TEST(Sender, QueuesAreBoundedInBytesAndTheOldestGo) {
  // The size of one event of the table (same topic length, same device
  // key length, same data and time).
  const size_t one = SendWhileTheFirstHangs(1 << 20, 1 << 20, {{"A", "X0"}, {"A", "X1"}}).waitingBytes;
  ASSERT_GT(one, 100u);
  // In the second row A0 is in flight and A1 to A3 fill the three places; A4 pushes out A1, and A5
  // pushes out A2. In the third, A1, A2, A3 and B1 fill four places, then B2 and B3 cost A its A1
  // and A2. In the fourth, B2 pushes out A1 and A2 pushes out B1; A2 is still posted before B2, so
  // order across devices is not order of arrival.
  struct Case {
    std::string name;
    size_t perDevice, all;
    std::vector<std::pair<std::string, std::string>> sends;
    std::vector<std::string> posted;
    uint64_t dropped;
  } cases[] = {
      {"within both bounds", 3 * one, 10 * one, {{"A", "A0"}, {"A", "A1"}, {"B", "B1"}}, {"A0", "A1", "B1"}, 0},
      {"the device's bound: its oldest go",
       3 * one,
       10 * one,
       {{"A", "A0"}, {"A", "A1"}, {"A", "A2"}, {"A", "A3"}, {"A", "A4"}, {"A", "A5"}},
       {"A0", "A3", "A4", "A5"},
       2},
      {"the whole bound: the oldest of the device that holds the most go",
       10 * one,
       4 * one,
       {{"A", "A0"}, {"A", "A1"}, {"A", "A2"}, {"A", "A3"}, {"B", "B1"}, {"B", "B2"}, {"B", "B3"}},
       {"A0", "A3", "B1", "B2", "B3"},
       2},
      {"a device whose events all went for another's still gets its next",
       10 * one,
       2 * one,
       {{"A", "A0"}, {"A", "A1"}, {"B", "B1"}, {"B", "B2"}, {"A", "A2"}},
       {"A0", "A2", "B2"},
       2},
      {"an event larger than a bound is not queued", one - 1, 10 * one, {{"A", "A0"}, {"A", "A1"}}, {}, 2},
  };
  for (const auto& c : cases) {
    auto got = SendWhileTheFirstHangs(c.perDevice, c.all, c.sends);
    EXPECT_EQ(got.subjects, c.posted) << c.name;
    EXPECT_EQ(got.dropped, c.dropped) << c.name;
  }
}

}  // namespace
}  // namespace nw::metadataevents
