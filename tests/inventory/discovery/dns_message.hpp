#pragma once
// A small writer of DNS messages for the Bonjour reader's tests: device
// answers in the shape responders send (one PTR answer, then SRV, TXT and A
// records, names compressed) and any deviation from it, byte by byte.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace nwtest::dns {

class Msg {
 public:
  Msg& U8(int v) {
    s_ += static_cast<char>(v & 0xFF);
    return *this;
  }
  Msg& U16(int v) { return U8(v >> 8).U8(v); }
  Msg& U32(uint32_t v) { return U16(static_cast<int>(v >> 16)).U16(static_cast<int>(v & 0xFFFF)); }
  Msg& Raw(std::string_view b) {
    s_ += b;
    return *this;
  }
  // Labels, then a zero byte, or a compression pointer when `pointer` is
  // not negative.
  Msg& Name(std::initializer_list<std::string_view> labels, int pointer = -1) {
    for (auto l : labels) U8(static_cast<int>(l.size())).Raw(l);
    return pointer < 0 ? U8(0) : U16(0xC000 | pointer);
  }
  Msg& Header(int id, int flags, int qd, int an, int ns, int ar) { return U16(id).U16(flags).U16(qd).U16(an).U16(ns).U16(ar); }
  // TYPE, CLASS IN, TTL 120, RDLENGTH and the data.
  Msg& Record(int type, std::string_view rdata) { return U16(type).U16(1).U32(120).U16(static_cast<int>(rdata.size())).Raw(rdata); }
  size_t Size() const { return s_.size(); }
  const std::string& Bytes() const { return s_; }

 private:
  std::string s_;
};

inline std::string NameBytes(std::initializer_list<std::string_view> labels, int pointer = -1) {
  return Msg().Name(labels, pointer).Bytes();
}
inline std::string SrvData(int port, std::string_view target) {
  return Msg().U16(0).U16(0).U16(port).Raw(target).Bytes();
}
inline std::string TxtData(std::initializer_list<std::string_view> strings) {
  Msg m;
  for (auto s : strings) m.U8(static_cast<int>(s.size())).Raw(s);
  return m.Bytes();
}
inline std::string AData(int a, int b, int c, int d) { return Msg().U8(a).U8(b).U8(c).U8(d).Bytes(); }

// The answer a device sends for one of its services, as responders write
// it: no question, the service name at offset 12, the instance label in the
// PTR data pointing back to it, SRV and TXT owned by the instance, A owned
// by the host name.
struct DeviceAnswer {
  int id = 0;
  int flags = 0x8400;
  std::string service = "_quira-https";  // first label; then _tcp, local
  std::string instance = "VEXO P7101 - 0A1B2C3D4E5F";
  int port = 443;
  std::vector<std::string> txt = {"sn=0A1B2C3D4E5F"};
  std::vector<std::vector<int>> addresses = {{192, 168, 1, 20}};

  std::string Bytes() const {
    Msg m;
    m.Header(id, flags, 0, 1, 0, static_cast<int>(2 + addresses.size()));
    m.Name({service, "_tcp", "local"});  // at offset 12
    std::string ptr = Msg().U8(static_cast<int>(instance.size())).Raw(instance).U16(0xC00C).Bytes();
    size_t ptrData = m.Size() + 10;
    m.Record(12, ptr);
    int inst = static_cast<int>(ptrData);
    size_t hostAt = m.Size() + 2 + 10 + 6;
    m.Raw(NameBytes({}, inst)).Record(33, SrvData(port, NameBytes({"vexo-device"}, 0x0C + 1 + static_cast<int>(service.size()) + 1 + 4)));
    Msg t;
    for (auto& s : txt) t.U8(static_cast<int>(s.size())).Raw(s);
    m.Raw(NameBytes({}, inst)).Record(16, t.Bytes());
    for (auto& a : addresses) m.Raw(NameBytes({}, static_cast<int>(hostAt))).Record(1, AData(a[0], a[1], a[2], a[3]));
    return m.Bytes();
  }
};

}  // namespace nwtest::dns
