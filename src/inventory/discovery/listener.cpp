#include "inventory/discovery/listener.hpp"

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
    if (auto sent = socket.Write(w.destination, w.port, p.data); !sent) {
      if (w.sendFailed)
        w.sendFailed(p, sent.error());
      else
        nw::log::Debugf("Error when sending %s probe message: %s", p.name, sent.error());
    }
  }
}

}  // namespace

std::string_view SenderAddress(std::string_view sender) { return sender.substr(0, sender.find(':')); }

void ReceiveUntilDone(const Context& ctx, const std::shared_ptr<network::DiscoverySocket>& socket, size_t bufferSize,
                      const std::function<bool(std::string_view data, const std::string& sender)>& onDatagram) {
  // The socket is shared with the callback: the context may end on the
  // timer thread while this one is already leaving.
  auto closeOnEnd = ctx.OnDone([socket] { (void)socket->Close(); });
  std::string buffer(bufferSize, '\0');
  for (;;) {
    auto d = socket->ReadIntoBuffer(buffer);
    if (!d) {
      const std::string& why = d.error().Message();
      if (why.find("i/o timeout") != std::string::npos) continue;
      if (why.find(": use of closed network connection") == std::string::npos)
        nw::log::Errorf("Could not read UDP packet from socket, %s", d.error());
      break;
    }
    if (!onDatagram(d->Data, d->Sender)) break;
  }
  closeOnEnd.Reset();
  (void)socket->Close();
}

Result<void> RunWindow(const Context& ctx, const std::shared_ptr<network::DiscoverySocket>& socket,
                       const Window& w, const DatagramFunc& onDatagram) {
  auto [window, end] = WithTimeoutOn(ctx, w.length, w.time);
  SteadyTime start = w.time.Steady();
  Group sender;
  if (auto started = sender.Go(window, "probe-sender", [&](const Context& c) { SendProbes(c, *socket, w); });
      !started) {
    end();
    return Err("failed to start the probe sender: %w", started.error());
  }
  ReceiveUntilDone(window, socket, w.bufferSize, [&](std::string_view data, const std::string& from) {
    if (w.time.Since(start) > w.length) return false;
    onDatagram(window, data, from);
    return true;
  });
  end();
  (void)sender.Stop();
  return {};
}

}  // namespace nw::discovery
