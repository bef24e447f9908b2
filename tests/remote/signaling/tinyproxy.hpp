#pragma once
// tinyproxy on a free loopback port, logging every connection and request
// line (a CONNECT tunnel shows as "CONNECT host:port"), optionally asking
// for Basic credentials.

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/peer.hpp"
#include "support/support.hpp"
#include "test_util.hpp"

namespace nw::signaling::testing {

class Tinyproxy {
 public:
  // `basicAuth` as "user password", or "" for none.
  explicit Tinyproxy(const nwtest::TempDir& dir, const std::string& basicAuth = "") {
    port = nwtest::FreeTCPPort();
    log = dir.File("tinyproxy.log");
    std::ofstream conf(dir.File("tinyproxy.conf"));
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" << log
         << "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n";
    if (!basicAuth.empty()) conf << "BasicAuth " << basicAuth << "\n";
    conf.close();
    proc = std::make_unique<nw::http::test::Process>("exec tinyproxy -d -c " +
                                                     nwtest::ShellQuote(dir.File("tinyproxy.conf")));
    ready = nw::http::test::WaitFor([&] { return nwtest::PortAnswers(port); }, std::chrono::seconds(10));
  }
  std::string Log() {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  int port = 0;
  bool ready = false;
  std::string log;
  std::unique_ptr<nw::http::test::Process> proc;
};

}  // namespace nw::signaling::testing
