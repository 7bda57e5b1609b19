/*
 * Keeps trying to link this device to each of its others, and describes the outcome as status
 * rows. run alternates network checks with passes; a pass picks the devices that are due and
 * spawns one attempt for each, which asks the path sources for a direct path first and for relays
 * after that. Attempts run on their own threads and meet the passes in st_, the per-device record
 * of backoff, errors and busy flags guarded by mu_. Sources reach the connector through the
 * ConnAttempt they are handed. Shutting down means closing halt_ before joining the attempts.
 */
#include "core/net/connector.h"

#include <algorithm>

#include "core/net/host.h"
#include "core/kit/log.h"
#include "core/net/link.h"
#include "core/kit/json.h"

namespace tdx {

std::string_view deviceStateText(DeviceState s) {
  switch (s) {
    case DeviceState::This: return "this";
    case DeviceState::Lan: return "lan";
    case DeviceState::Direct: return "direct";
    case DeviceState::Relay: return "relay";
    case DeviceState::Connecting: return "connecting";
    case DeviceState::Waiting: return "waiting";
    case DeviceState::Offline: return "offline";
  }
  return "";
}

Json PeerStatus::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["state"] = std::string(deviceStateText(state));
  j["text"] = text;
  putStr(j, "via", via);
  putStr(j, "path", path);
  putInt(j, "last_seen", lastSeen);
  putStr(j, "detail", detail);
  putStr(j, "platform", platform);
  return j;
}

std::string rowPlatform(const std::string& label) {
  if (label == "ios" || label == "android") return label + "-phone";
  return label;
}

std::string networkFingerprint(const std::vector<IfAddr>& addrs) {
  std::vector<std::string> texts;
  for (const IfAddr& a : addrs) {
    auto ip = parseIP(a.ipText());
    if (!ip) continue;
    const IPAddr& b = *ip;
    // IPv4 is held in its mapped form, ten zero bytes and then ff ff, so its own four bytes start
    // at index 12.
    bool v4 = b[10] == 0xff && b[11] == 0xff && std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
    bool loopback = v4 ? b[12] == 127 : (std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1);
    // The IPv6 range is fe80::/10, so only the top two bits of the second byte count: fe bf
    // matches, fe c0 does not.
    bool linkLocal = v4 ? (b[12] == 169 && b[13] == 254) : (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
    if (loopback || linkLocal) continue;
    texts.push_back(a.ipText());
  }
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
  return out;
}

Connector::Connector(LinkHost& e, std::vector<std::unique_ptr<PathSource>> sources, ConnectorSettings settings,
                     const Clock& clock, std::function<std::vector<IfAddr>()> addrs)
    : e_(e), sources_(std::move(sources)), addrs_(std::move(addrs)), set_(settings), clock_(clock) {}

Connector::~Connector() { stop(); }

void Connector::stop() {
  // Closed first, so that attempts in pause wake and no later pass spawns; only then can the join
  // come to an end.
  halt_.close();
  { std::lock_guard lk(mu_); }  // a pass that saw no halt has spawned by now
  attempts_.joinAll();
}

// Waits for the attempts without halting them, unlike stop.
void Connector::joinAttempts() { attempts_.joinAll(); }

void Connector::poke() { pokeCh_.post(true); }

void Connector::run(Signal& stop) {
  checkNetwork();  // the first call only notes the fingerprint
  for (;;) {
    checkNetwork();
    pass();
    // Sleeps until the next pass is due, a poke arrives or stop fires.
    auto poked = pokeCh_.takeUntil(clock_.deadlineAfter(set_.passEvery), &stop, clock_);
    if (stop.closed()) return;
    // Changes that follow a poke within this short wait are seen by the same pass.
    if (poked && stop.waitFor(set_.pokeSettle, clock_)) return;
  }
}

bool Connector::checkNetwork() {
  Mono now = clock_.mono();
  {
    std::lock_guard lk(mu_);
    if (checked_ && now - lastCheck_ <= set_.fingerprintEvery) return false;
    // Noted before mu_ is released, so once one check has been made, a second caller within the
    // interval returns instead of listing the addresses too.
    lastCheck_ = now;
  }
  std::string fp = networkFingerprint(addrs_ ? addrs_() : std::vector<IfAddr>{});
  {
    std::lock_guard lk(mu_);
    bool first = !checked_;
    checked_ = true;
    if (fp == netFP_ && !first) return false;
    netFP_ = fp;
    if (first) return false;
  }
  logLine("network changed; trying every device again");
  resetAll();
  for (const auto& s : sources_) s->networkChanged();
  return true;
}

void Connector::resetAll() {
  {
    std::lock_guard lk(mu_);
    // busy is left alone, as it belongs to an attempt still running. Clearing lastDirect lets a
    // relayed link try for a better path at once.
    for (auto& [id, cs] : st_) {
      cs.nextTry = Mono{};
      cs.backoff = Dur{};
      cs.lastDirect = Mono{};
    }
  }
  poke();
}

void Connector::resetPeer(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    // Unlike resetAll, this keeps lastDirect, so the spacing of upgrade attempts still holds. An
    // unknown id gets no record.
    if (auto it = st_.find(id); it != st_.end()) {
      it->second.nextTry = Mono{};
      it->second.backoff = Dur{};
    }
  }
  poke();
}

void Connector::setErr(const std::string& id, const std::string& text) {
  std::lock_guard lk(mu_);
  // Creates the record if there is none. The text stays until a pass finds the device linked at
  // rank 3.
  st_[id].lastErr = text;
}

Connector::ConnState Connector::state(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = st_.find(id);
  // Returns a copy, so the caller can read it without holding mu_.
  return it == st_.end() ? ConnState{} : it->second;
}

bool Connector::reachable(const Device& d) const {
  return d.online || std::ranges::any_of(sources_, [&](const auto& s) { return s->hears(d.id); });
}

bool Connector::linkedDirectly(const std::string& id) const {
  auto rec = e_.linkPath(id);
  // Rank 3 is the level at which pass stops looking for a better path.
  return rec && rec->rank() == 3;
}

bool Connector::linkedAtAll(const std::string& id) const { return e_.linkPath(id).has_value(); }

void Connector::pass() {
  if (e_.idle()) return;
  for (const Device& d : e_.Devices()) {
    if (d.id == e_.ID()) continue;
    auto rec = e_.linkPath(d.id);
    bool linked = bool(rec);
    {
      std::lock_guard lk(mu_);
      ConnState& cs = st_[d.id];
      // Nothing better to look for: the record of past failures is wiped and no attempt is made.
      if (linked && rec->rank() == 3) {
        cs.backoff = Dur{};
        cs.waiting = false;
        cs.lastErr.clear();
        continue;
      }
      Mono now = clock_.mono();
      // busy allows one attempt per device at a time, and nextTry holds back a device whose last
      // attempt failed.
      if (cs.busy || now < cs.nextTry || !reachable(d)) continue;
      // A device linked at a lower rank is tried for an upgrade at most once per upgradeEvery; an
      // unset lastDirect means no upgrade has been tried since the last reset.
      if (linked && cs.lastDirect != Mono{} && now - cs.lastDirect < set_.upgradeEvery) continue;
      if (halt_.closed()) return;
      // Set before the thread exists, so no pass can start a second attempt. spawn may join
      // finished attempts while mu_ is held here; they are flagged only after attempt has
      // returned, so they no longer need it.
      cs.busy = true;
      // Spawned under the lock, so that stop, which takes the lock after
      // halting, always finds this attempt to join.
      attempts_.spawn("connect", [this, linked, d] { attempt(linked, d); });
    }
  }
}

void Connector::attempt(bool upgrade, const Device& d) {
  // Runs without mu_: it may take long, and a source that reports a failure takes the lock in
  // setErr.
  bool ok = tryConnect(upgrade, d);
  {
    std::lock_guard lk(mu_);
    ConnState& cs = st_[d.id];
    Mono now = clock_.mono();
    cs.busy = false;
    // Measured from the end of the upgrade attempt, so a slow one does not eat into the interval.
    if (upgrade) cs.lastDirect = now;
    // Any link counts, even one this attempt did not make, for instance when the peer connected
    // first.
    if (ok || linkedAtAll(d.id)) {
      cs.backoff = Dur{};
      cs.waiting = false;
    } else {
      // Doubles up to the limit: with firstBackoff 2 s and maxBackoff 15 s, failures in a row wait
      // 2, 4, 8, 15 and 15 s.
      cs.backoff = cs.backoff == Dur{} ? set_.firstBackoff : std::min(cs.backoff * 2, set_.maxBackoff);
      cs.nextTry = now + cs.backoff;
      cs.waiting = true;
    }
  }
  // Called after mu_ is released, so the host may ask for the connector's state in turn.
  e_.update();
}

bool Connector::tryConnect(bool upgrade, const Device& d) {
  const NetOptions& o = e_.options();
  const ConnAttempt a(*this, d, upgrade);
  if (!o.forceRelayOnly && tryReach(Reach::Direct, a)) return true;
  if (a.stopped()) return linkedAtAll(d.id);
  // A relay through a device is only ever replaced by a direct path.
  auto relayed = [&] {
    auto rec = e_.linkPath(d.id);
    return rec && !rec->viaService();
  };
  // The link is still up, but this attempt brought nothing better. attempt sees the link through
  // linkedAtAll and sets no backoff.
  if (upgrade && relayed()) return false;
  if (!o.noPeerRelay && tryReach(Reach::ThroughDevice, a)) return true;
  // A link that avoids the service may have come up meanwhile, even though no source reported
  // success.
  if (relayed()) return true;
  // The last resort, and only for a device that began without a link: an upgrade never asks for
  // the service relay.
  if (!upgrade && !o.noServiceRelay && !a.stopped() && tryReach(Reach::ThroughService, a)) return true;
  return linkedAtAll(d.id);
}

bool Connector::tryReach(Reach r, const ConnAttempt& a) {
  // Sources of the wanted reach are tried in the order they were given, and the first success ends
  // the search. A halt is noticed between two sources.
  for (const auto& s : sources_) {
    if (s->reach() != r) continue;
    if (s->tryPaths(a)) return true;
    if (a.stopped()) return false;
  }
  return false;
}

// The two ends of a pair get opposite answers, as their IDs differ.
bool ConnAttempt::largerId() const { return c_.e_.ID() > d_.id; }
LinkHost& ConnAttempt::host() const { return c_.e_; }
const ConnectorSettings& ConnAttempt::settings() const { return c_.set_; }
// Sleeps on halt_, so stop cuts the pause short; true means the connector is halting.
bool ConnAttempt::pause(Dur d) const { return c_.halt_.waitFor(d, c_.clock_); }
bool ConnAttempt::stopped() const { return c_.halt_.closed(); }
bool ConnAttempt::linkedDirectly() const { return c_.linkedDirectly(d_.id); }
bool ConnAttempt::linkedAtAll() const { return c_.linkedAtAll(d_.id); }
void ConnAttempt::failed(const std::string& why) const { c_.setErr(d_.id, why); }

// c may be null; a device without a link then shows as offline.
std::vector<PeerStatus> Connector::rows(const LinkHost& e, const Connector* c) {
  std::vector<PeerStatus> rows;
  for (const Device& d : e.Devices()) {
    PeerStatus r;
    r.id = d.id;
    r.name = d.name;
    r.lastSeen = d.lastSeen;
    r.platform = rowPlatform(d.platform);
    if (d.id == e.ID()) {
      r.state = DeviceState::This;
      r.text = "This computer";
    } else if (auto rec = e.linkPath(d.id)) {
      const Path& p = *rec;
      r.path = p.String();
      if (p.kind == PathKind::Lan) {
        r.state = DeviceState::Lan;
        r.text = "Connected on this network";
      } else if (p.kind == PathKind::Direct) {
        r.state = DeviceState::Direct;
        r.text = "Connected directly";
      } else if (p.viaService()) {
        r.state = DeviceState::Relay;
        r.via = "Tandrelle relay";
        r.text = "Connected through the Tandrelle relay";
      } else {
        r.state = DeviceState::Relay;
        r.via = e.deviceName(p.via);
        r.text = "Connected through " + r.via;
      }
    } else {
      // The connector's lock is released before the LAN transport is asked.
      ConnState cs = c ? c->state(d.id) : ConnState{};
      bool reach = c && c->reachable(d);
      // waiting stays set after a failed attempt until a link is found, and only here is the last
      // error shown. A device that can no longer be reached falls through to offline, even with
      // waiting still set.
      if (reach && cs.waiting) {
        r.state = DeviceState::Waiting;
        r.text = "Waiting to reach " + d.name;
        r.detail = cs.lastErr;
      } else if (reach) {
        r.state = DeviceState::Connecting;
        r.text = "Connecting";
      } else {
        r.state = DeviceState::Offline;
        r.text = "Offline";
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace tdx
