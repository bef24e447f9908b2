#pragma once
// The network information a device's network settings interface reports
// ("getNetworkInfo"). Every member is optional in the answer; an absent one
// leaves its field at zero.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace nw::deviceops::quira {

struct NetworkSystemWlan {
  std::string CountryCode;
  bool CountryCodeLock = false;
};
struct NetworkDeviceSwitching {
  std::string Mode;
  std::vector<std::string> Devices, ManualActiveDevices, ActiveDevices;
};
struct NetworkHostname {
  bool UseDhcpHostname = false;
  std::string Hostname, StaticHostname;
};
struct NetworkResolver {
  bool UseDhcpResolverInfo = false;
  std::vector<std::string> NameServers, StaticNameServers;
  int64_t MaxSupportedStaticNameServers = 0;
  std::vector<std::string> SearchDomains, StaticSearchDomains;
  int64_t MaxSupportedStaticSearchDomains = 0;
  std::string DomainName, StaticDomainName;
};
struct NetworkGlobalProxies {
  std::string HttpProxy, HttpsProxy, NoProxy;
};
struct NetworkSystem {
  std::string TcpEcnMode;
  NetworkSystemWlan Wlan;
  NetworkDeviceSwitching DeviceSwitching;
  NetworkHostname Hostname;
  NetworkResolver Resolver;
  NetworkGlobalProxies GlobalProxies;
};

struct NetworkAddress {
  std::string Address;
  int64_t PrefixLength = 0;
  std::string Broadcast, Origin, Scope;
};
struct NetworkStaticAddress {
  std::string Address;
  int64_t PrefixLength = 0;
  std::string Broadcast;
};
struct NetworkIP {
  bool Enabled = false;
  std::string ConfigurationMode;
  std::vector<NetworkAddress> Addresses;
  int64_t MaxSupportedStaticAddressConfigurations = 0;
  std::vector<NetworkStaticAddress> StaticAddressConfigurations;
  std::string DefaultRouter, StaticDefaultRouter;
  // IPv4 only.
  std::string LinkLocalMode;
  bool UseStaticDHCPFallback = false;
  bool UseDHCPStaticRoutes = false;
};

// The parameters of one 802.1X configuration; the wired and the wireless
// form report different members.
struct Network8021XParams {
  std::string Identity;
  bool IsPasswordSet = false;
  bool IsPskSet = false;  // wireless
  bool IsHexSet = false;  // wireless
  std::string EapolVersion, PeapVersion;
  int64_t Label = 0;
  bool IsMkaCakSet = false;  // wired
  std::string MkaCkn;        // wired
  std::string CertClient, CertsCA;
};
struct Network8021XConfiguration {
  std::string Mode;
  Network8021XParams Params;
};
struct Network8021X {
  bool Enabled = false;
  std::string Status, Mode;
  std::vector<Network8021XConfiguration> Configurations;
  std::vector<std::string> SupportedModes;
  bool MACsecSecured = false;  // wired
};
struct NetworkWired {
  std::string LinkMode;
  bool IsDownLink = false;
  std::vector<std::string> SupportedLinkModes;
  Network8021X IEEE8021X;
};
struct NetworkStation {
  std::string ActiveSsid;
  Network8021X IEEE8021X;
};
struct NetworkAccessPoint {
  std::string Ssid;
  bool Enabled = false;
  std::string AuthenticationMode;
  bool InstallationModeSupported = false;
};
struct NetworkWlan {
  NetworkStation Station;
  NetworkAccessPoint AccessPoint;
};
struct NetworkSwitchPort {
  int64_t PortNumber = 0;
  std::vector<std::string> RemoteAddresses;
};
struct NetworkInterface {
  std::string Name, Type, MacAddress, PartOfBridge;
  bool Link = false;
  std::string StaticState, State;
  NetworkIP IPv4, IPv6;
  NetworkWired Wired;
  NetworkWlan Wlan;
  NetworkSwitchPort SwitchPort;
};

struct NetworkInfo {
  NetworkSystem System;
  std::vector<NetworkInterface> Devices;
};

// Reads the "data" of a getNetworkInfo answer.
Result<void> DecodeNetworkInfo(const nlohmann::json& data, NetworkInfo& out);

}  // namespace nw::deviceops::quira
