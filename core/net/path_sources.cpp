/*
 * Tries the ways to reach a device through transport hooks and reports whether one of them worked.
 * Settings, the device and the link state come from the attempt, and the hooks do the dialling.
 * Where both devices may dial at once, the one with the larger id waits first, and the link state
 * is asked again after waits and failures.
 */
#include "core/net/path_sources.h"

#include "core/kit/log.h"
#include "core/net/connector.h"
#include "core/net/host.h"

namespace tdx {

bool LanSource::tryPaths(const ConnAttempt& a) {
  if (!h_.lanAddr || !h_.dialTCP) return false;
  const std::string& id = a.device().id;
  std::string addr = h_.lanAddr(id);
  // A failed LAN dial moves on quietly: the LAN transport logs its own.
  return !addr.empty() && h_.dialTCP(addr, id, a.settings().lanDial);
}

bool LanSource::hears(const std::string& id) const { return h_.lanAddr && !h_.lanAddr(id).empty(); }

bool UdpSource::tryPaths(const ConnAttempt& a) {
  if (!h_.dialQUIC) return false;
  const Device& d = a.device();
  const ConnectorSettings& set = a.settings();
  if (!a.upgrade()) {
    std::string addr = a.host().lastQUIC(d.id, set.quicFresh);
    if (!addr.empty() && addrIP(addr)) {
      if (h_.dialQUIC(addr, d.id)) return true;
      // A dial can fail although a direct link came up meanwhile, and that counts as success.
      if (a.linkedDirectly()) return true;
    }
  }
  bool punch = h_.punch && h_.hubReady && h_.hubReady() && d.online;
  if (punch && a.largerId()) {
    // An upgrade skips this wait. When pause returns true the attempt ends here with whatever link
    // exists.
    if (!a.upgrade() && a.pause(set.punchWait)) return a.linkedAtAll();
    if (a.linkedDirectly()) return true;
    // The other device is punching towards this one already; it is answered as the responder.
    punch = !(h_.offeredWithin && h_.offeredWithin(d.id, set.offerRecent));
  }
  if (!punch) return false;
  auto r = h_.punch(d.id, set.punchLimit);
  if (r || a.linkedDirectly()) return true;
  a.failed(r.error().text());
  logLine("no direct path to {}: {}", d.name, r.error().text());
  return false;
}

void UdpSource::networkChanged() {
  if (h_.forgetNAT) h_.forgetNAT();
}

bool DeviceRelaySource::tryPaths(const ConnAttempt& a) {
  if (!h_.candidates || !h_.dialVia) return false;
  const Device& d = a.device();
  for (const std::string& via : h_.candidates(d.id)) {
    auto r = h_.dialVia(via, d.id);
    if (r) return true;
    logLine("relay to {} via {}: {}", d.name, a.host().deviceName(via), r.error().text());
  }
  return false;
}

bool ServiceRelaySource::tryPaths(const ConnAttempt& a) {
  const Device& d = a.device();
  if (!h_.serviceHub || !h_.serviceHub() || !h_.dial || !d.online) return false;
  if (a.largerId()) {
    if (a.pause(a.settings().relayWait)) return a.linkedAtAll();
    if (a.linkedAtAll()) return true;
  }
  // A failed dial is recorded but does not decide the result, since a link made meanwhile still
  // counts.
  if (auto r = h_.dial(d.id); !r) {
    logLine("service relay to {}: {}", d.name, r.error().text());
    a.failed(r.error().text());
  }
  return a.linkedAtAll();
}

}  // namespace tdx
