#include "deviceapi/deviceops/network_info.hpp"

#include "deviceapi/deviceops/json_decode.hpp"

namespace nw::deviceops::quira {

namespace {

using jsondecode::Object;
using nlohmann::json;

Result<void> Address(const json& j, NetworkAddress& a) {
  return Object(j)
      .Str("address", a.Address)
      .Int("prefixLength", a.PrefixLength)
      .Str("broadcast", a.Broadcast)
      .Str("origin", a.Origin)
      .Str("scope", a.Scope)
      .Done();
}

Result<void> StaticAddress(const json& j, NetworkStaticAddress& a) {
  return Object(j).Str("address", a.Address).Int("prefixLength", a.PrefixLength).Str("broadcast", a.Broadcast).Done();
}

Result<void> IP(const json& j, NetworkIP& ip) {
  return Object(j)
      .Bool("enabled", ip.Enabled)
      .Str("configurationMode", ip.ConfigurationMode)
      .List("addresses", ip.Addresses, Address)
      .Int("maxSupportedStaticAddressConfigurations", ip.MaxSupportedStaticAddressConfigurations)
      .List("staticAddressConfigurations", ip.StaticAddressConfigurations, StaticAddress)
      .Str("defaultRouter", ip.DefaultRouter)
      .Str("staticDefaultRouter", ip.StaticDefaultRouter)
      .Str("linkLocalMode", ip.LinkLocalMode)
      .Bool("useStaticDHCPFallback", ip.UseStaticDHCPFallback)
      .Bool("useDHCPStaticRoutes", ip.UseDHCPStaticRoutes)
      .Done();
}

Result<void> Params8021X(const json& j, Network8021XParams& p) {
  return Object(j)
      .Str("identity", p.Identity)
      .Bool("is_password_set", p.IsPasswordSet)
      .Bool("is_psk_set", p.IsPskSet)
      .Bool("is_hex_set", p.IsHexSet)
      .Str("eapolVersion", p.EapolVersion)
      .Str("peapVersion", p.PeapVersion)
      .Int("label", p.Label)
      .Bool("is_mka_cak_set", p.IsMkaCakSet)
      .Str("mkaCkn", p.MkaCkn)
      .Str("certClient", p.CertClient)
      .Str("certsCA", p.CertsCA)
      .Done();
}

Result<void> Configuration8021X(const json& j, Network8021XConfiguration& c) {
  return Object(j).Str("mode", c.Mode).Obj("params", c.Params, Params8021X).Done();
}

Result<void> Decode8021X(const json& j, Network8021X& x) {
  return Object(j)
      .Bool("enabled", x.Enabled)
      .Str("status", x.Status)
      .Str("mode", x.Mode)
      .List("configurations", x.Configurations, Configuration8021X)
      .Strings("supportedModes", x.SupportedModes)
      .Bool("MACsecSecured", x.MACsecSecured)
      .Done();
}

Result<void> Wired(const json& j, NetworkWired& w) {
  return Object(j)
      .Str("linkMode", w.LinkMode)
      .Bool("isDownLink", w.IsDownLink)
      .Strings("supportedLinkModes", w.SupportedLinkModes)
      .Obj("8021X", w.IEEE8021X, Decode8021X)
      .Done();
}

Result<void> Station(const json& j, NetworkStation& s) {
  return Object(j).Str("activeSsid", s.ActiveSsid).Obj("8021X", s.IEEE8021X, Decode8021X).Done();
}

Result<void> AccessPoint(const json& j, NetworkAccessPoint& a) {
  return Object(j)
      .Str("ssid", a.Ssid)
      .Bool("enabled", a.Enabled)
      .Str("authenticationMode", a.AuthenticationMode)
      .Bool("installationModeSupported", a.InstallationModeSupported)
      .Done();
}

Result<void> Wlan(const json& j, NetworkWlan& w) {
  return Object(j).Obj("station", w.Station, Station).Obj("accessPoint", w.AccessPoint, AccessPoint).Done();
}

Result<void> SwitchPort(const json& j, NetworkSwitchPort& s) {
  return Object(j).Int("portNumber", s.PortNumber).Strings("remoteAddresses", s.RemoteAddresses).Done();
}

Result<void> Interface(const json& j, NetworkInterface& i) {
  return Object(j)
      .Str("name", i.Name)
      .Str("type", i.Type)
      .Str("macAddress", i.MacAddress)
      .Str("partOfBridge", i.PartOfBridge)
      .Bool("link", i.Link)
      .Str("staticState", i.StaticState)
      .Str("state", i.State)
      .Obj("IPv4", i.IPv4, IP)
      .Obj("IPv6", i.IPv6, IP)
      .Obj("wired", i.Wired, Wired)
      .Obj("wlan", i.Wlan, Wlan)
      .Obj("switchPort", i.SwitchPort, SwitchPort)
      .Done();
}

Result<void> System(const json& j, NetworkSystem& s) {
  return Object(j)
      .Str("tcpEcnMode", s.TcpEcnMode)
      .Obj("wlan", s.Wlan,
           [](const json& w, NetworkSystemWlan& o) {
             return Object(w).Str("countryCode", o.CountryCode).Bool("countryCodeLock", o.CountryCodeLock).Done();
           })
      .Obj("deviceSwitching", s.DeviceSwitching,
           [](const json& d, NetworkDeviceSwitching& o) {
             return Object(d)
                 .Str("mode", o.Mode)
                 .Strings("devices", o.Devices)
                 .Strings("manualActiveDevices", o.ManualActiveDevices)
                 .Strings("activeDevices", o.ActiveDevices)
                 .Done();
           })
      .Obj("hostname", s.Hostname,
           [](const json& h, NetworkHostname& o) {
             return Object(h)
                 .Bool("useDhcpHostname", o.UseDhcpHostname)
                 .Str("hostname", o.Hostname)
                 .Str("staticHostname", o.StaticHostname)
                 .Done();
           })
      .Obj("resolver", s.Resolver,
           [](const json& r, NetworkResolver& o) {
             return Object(r)
                 .Bool("useDhcpResolverInfo", o.UseDhcpResolverInfo)
                 .Strings("nameServers", o.NameServers)
                 .Strings("staticNameServers", o.StaticNameServers)
                 .Int("maxSupportedStaticNameServers", o.MaxSupportedStaticNameServers)
                 .Strings("searchDomains", o.SearchDomains)
                 .Strings("staticSearchDomains", o.StaticSearchDomains)
                 .Int("maxSupportedStaticSearchDomains", o.MaxSupportedStaticSearchDomains)
                 .Str("domainName", o.DomainName)
                 .Str("staticDomainName", o.StaticDomainName)
                 .Done();
           })
      .Obj("globalProxies", s.GlobalProxies,
           [](const json& g, NetworkGlobalProxies& o) {
             return Object(g)
                 .Str("httpProxy", o.HttpProxy)
                 .Str("httpsProxy", o.HttpsProxy)
                 .Str("noProxy", o.NoProxy)
                 .Done();
           })
      .Done();
}

}  // namespace

Result<void> DecodeNetworkInfo(const json& data, NetworkInfo& out) {
  return Object(data).Obj("system", out.System, System).List("devices", out.Devices, Interface).Done();
}

}  // namespace nw::deviceops::quira
