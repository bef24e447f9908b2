#include "discovery/listener.hpp"

#include "log/log.hpp"
#include "util/group.hpp"

namespace nw::discovery {

namespace {

void SendProbes(const Context& ctx, network::DiscoverySocket& socket, const Window& w) {
  for (const Probe& p : w.probes) {
    if (!w.time.Sleep(ctx, p.wait) || ctx.Done()) {
      nw::log::Debug("context canceled from the outside");
      return;
    }
    if (auto sent = socket.Write(w.destination, w.port, p.data); !sent)
      nw::log::Debugf("Error when sending %s probe message: %s", p.name, sent.error());
  }
}

}  // namespace

std::string_view SenderAddress(std::string_view sender) { return sender.substr(0, sender.find(':')); }

Result<void> RunWindow(const Context& ctx, const std::shared_ptr<network::DiscoverySocket>& socket,
                       const Window& w, const DatagramFunc& onDatagram) {
  auto [window, end] = WithTimeoutOn(ctx, w.length, w.time);
  SteadyTime start = w.time.Steady();
  // The socket is shared with the callback: the window may end on the
  // timer thread while this one is already leaving.
  auto closeOnEnd = window.OnDone([socket] { (void)socket->Close(); });
  Group sender;
  if (auto started = sender.Go(window, "probe-sender", [&](const Context& c) { SendProbes(c, *socket, w); });
      !started) {
    end();
    return Err("failed to start the probe sender: %w", started.error());
  }
  std::string buffer(w.bufferSize, '\0');
  for (;;) {
    auto d = socket->ReadIntoBuffer(buffer);
    if (!d) {
      const std::string& why = d.error().Message();
      if (why.find("i/o timeout") != std::string::npos) continue;
      if (why.find(": use of closed network connection") == std::string::npos)
        nw::log::Errorf("Could not read UDP packet from socket, %s", d.error());
      break;
    }
    if (w.time.Since(start) > w.length) break;
    onDatagram(window, d->Data, d->Sender);
  }
  end();
  (void)sender.Stop();
  closeOnEnd.Reset();
  (void)socket->Close();
  return {};
}

}  // namespace nw::discovery
