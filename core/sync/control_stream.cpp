// The engine's control stream: one task per link sends this device's state
// when it changes, when kicked and periodically, and between its sends reads
// the states the peer announces on its own control stream.
#include "core/kit/json.h"
#include "core/sync/engine.h"
#include "core/sync/engine_settings.h"
#include "core/sync/proto.h"

namespace tdx {

// Waits until the time comes, the link ends or (when kickable) a kick
// comes, and meanwhile reads what the peer announces on its control stream:
// one task per link both sends and hears states, and sleeps on the stream
// until a message, a kick or its time. True for a kick.
bool Engine::waitControl(LinkInfo& rec, ControlIn& in, Mono until, bool kickable) {
  Signal& done = rec.link->Done();
  for (;;) {
    if (done.closed()) return false;
    if (kickable && rec.kick.tryTake()) return true;
    const Mono now = clock_.mono();
    if (now >= until) return false;
    {
      std::lock_guard lk(rec.ctlMu);
      if (rec.peerCtl) in = ControlIn{std::move(rec.peerCtl), now + set_.proto.ctlSilence};
    }
    if (!in.s) {
      // Nothing to hear yet: a handed-over stream comes with a kick, which
      // a wait that takes none looks for in short real steps.
      if (kickable) {
        if (rec.kick.takeUntil(until, &done, clock_)) return true;
      } else {
        done.waitFor(std::min<Dur>(until - now, 5ms));
      }
      continue;
    }
    // The stream's deadlines run on the real clock; a test's clock that
    // jumps is looked at again every millisecond, as every wait does.
    Dur left = std::min(until, in.silentAt) - now;
    if (clock_.fake()) left = std::min<Dur>(left, 1ms);
    Stream& conn = in.s->conn();
    {
      std::lock_guard lk(rec.ctlMu);
      rec.waitingOn = kickable ? &conn : nullptr;
    }
    conn.setReadDeadline(Clock::real().deadlineAfter(left));
    // A kick posted before the deadline was set found no deadline to move.
    Status ready = kickable && rec.kick.pending() ? Status{} : in.s->r.fill();
    {
      std::lock_guard lk(rec.ctlMu);
      rec.waitingOn = nullptr;
    }
    if (in.s->r.buffered() == 0) {
      // A bad or silent stream ends alone; the link and its other streams stay.
      if (!ready && (!ready.error().is(Kind::Timeout) || clock_.mono() >= in.silentAt)) in = ControlIn{};
      continue;
    }
    conn.setReadDeadline(clock_.deadlineAfter(set_.proto.ctlSilence));
    Msg m;
    if (!readMsg(in.s->r, m, kSmallMsgLen)) {
      in = ControlIn{};
      continue;
    }
    in.silentAt = clock_.deadlineAfter(set_.proto.ctlSilence);
    if (m.type == MsgType::State && m.state) onPeerState(in.s->peer(), std::move(*m.state));
  }
}

void Engine::runControl(const std::shared_ptr<LinkInfo>& rec) {
  Link& l = *rec->link;
  auto opened = l.Open(Context().withTimeout(set_.controlOpen));
  if (!opened) {
    l.Close();
    return;
  }
  Session s(std::move(*opened), rec->peer, set_.proto, clock_);
  s.conn().setWriteDeadline(clock_.deadlineAfter(set_.controlWrite));
  if (!writeMsg(s.w, openMsg(StreamKind::Ctl))) {
    l.Close();
    return;
  }

  Mono tick = clock_.deadlineAfter(set_.controlResend);
  std::string last;  // the encoding last sent; empty sends whatever the state is
  ControlIn in;
  for (;;) {
    Msg m;
    m.type = MsgType::State;
    m.state = myState();
    std::string enc = dumpJson(m.state->toJson());
    if (enc != last) {
      s.conn().setWriteDeadline(clock_.deadlineAfter(set_.controlWrite));
      if (!writeMsg(s.w, m)) {
        l.Close();
        return;
      }
      last = std::move(enc);
    }

    bool kicked = waitControl(*rec, in, tick, true);
    if (l.Done().closed()) return;
    // A kick that finds the resend time already passed counts as the tick:
    // kicks in a steady run must not keep the unchanged state from going out.
    if (kicked && clock_.mono() < tick) {
      // Kicks arriving meanwhile leave one token: a burst costs at most two passes.
      waitControl(*rec, in, clock_.deadlineAfter(set_.controlSettle), false);
      if (l.Done().closed()) return;
      continue;
    }
    tick = clock_.deadlineAfter(set_.controlResend);
    last.clear();  // the periodic send goes out whether or not the state changed
  }
}

PeerState Engine::myState() const {
  PeerState st;
  {
    std::lock_guard lk(mu_);
    st.name = cfg_->name;
  }
  st.folders = folders_.advertised();
  st.reach = links_.direct();
  st.relay = true;
  return st;
}

void Engine::onPeerState(const std::string& peer, PeerState st) {
  auto kept = limitPeerState(std::move(st));
  if (!kept) return;
  bool changed = false;
  if (!peers_.setState(peer, std::move(*kept), changed)) return;
  if (changed) {
    peers_.scheduleSave();
    update();
    pokeConnector();
  }
  puller_.evalPeer(peer);
}

}  // namespace tdx
