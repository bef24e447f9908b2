// Device answers through every parser of the device operations library.
// The first byte picks the parser; the rest is the answer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "deviceapi/deviceops/fetch.hpp"
#include "deviceapi/deviceops/hwaddr.hpp"
#include "deviceapi/deviceops/network_info.hpp"
#include "deviceapi/deviceops/quira.hpp"
#include "deviceapi/deviceops/support.hpp"
#include "util/strings.hpp"

namespace fetch = nw::deviceops::fetch;
namespace quira = nw::deviceops::quira;

// Feeds one input to one group of parsers: the first byte modulo 8 chooses the case, and the bytes
// after it are a view into the fuzzer's buffer, not a copy. Results are dropped, so a fault shows
// as a crash, a sanitizer report or a hang. Where one parser's output feeds another call, as with
// challenges, parameter definitions and network settings, the second call runs once the first has
// given a value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      // Each line one WWW-Authenticate value; a chosen Digest challenge is
      // answered too.
      nw::httpclient::Header h;
      for (const auto& line : nw::Split(in, "\n")) h.Add("WWW-Authenticate", line);
      auto state = fetch::ParseAuthChallenge(h);
      if (state && state->scheme == fetch::AuthScheme::Digest) {
        // Apart from the parsed state the arguments are constants, so a saved input replays along
        // the same path.
        nw::httpclient::Request req{.URL = "http://192.0.2.1/vexo-cgi/param.cgi?action=list"};
        (void)fetch::SetDigestAuthWith(req, "root", "pass", *state, "0a4f113b");
      }
      break;
    }
    case 1:
      (void)quira::paramKeyValue(in);
      (void)quira::paramLines(in);
      break;
    case 2:
      (void)quira::pwdCheckAnswer(in);
      (void)quira::pwdParseAccounts(in);
      break;
    case 3: {
      auto defs = quira::ParseParameterDefinitions(in);
      if (defs) {
        // The names are fixed while the definitions vary, so a lookup may miss and p is tested
        // first.
        for (const char* name : {"Image.I0.Appearance.Resolution", "Audio.Volume", "g.g.g.g.x"}) {
          auto p = quira::FindParameter(*defs, name);
          if (p) {
            (void)p->Options();
            (void)p->Bounds();
          }
        }
      }
      break;
    }
    case 4: (void)quira::ParseDisks(in); break;
    case 5: {
      // The result is used unchecked, so both printers also run on what ParseMAC gives for text
      // that is no address.
      auto a = nw::deviceops::util::ParseMAC(in);
      (void)a.String();
      (void)a.MarshalJSON();
      break;
    }
    case 6: (void)nw::deviceops::support::parseVexoOS(in); break;
    case 7: {
      // With exceptions off, malformed text gives a discarded value; a throw here would end the
      // run.
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (!j.is_discarded()) {
        quira::NetworkInfo info;
        (void)quira::DecodeNetworkInfo(j, info);
      }
      break;
    }
  }
  return 0;
}
