// The UDP transport's side of hole punching: gathering, signals, the
// initiator's session.
#include <gnutls/crypto.h>

#include "core/id/encoding.h"
#include "core/kit/log.h"
#include "core/kit/utf8.h"
#include "core/net/punch/punch.h"
#include "core/net/udp/udpnet.h"

namespace tdx {

const Error& errNoPath() {
  static const Error e("no direct path", Kind::Connection);
  return e;
}

// A missing hook counts as nothing found: port 0 or no mappings, while missing addresses come from
// interfaceAddrs. The mappings are read after the NAT probe has returned.
std::pair<std::vector<Cand>, NatInfo> UdpNet::gather(const Context& ctx) {
  int lanPort = deps_.lanPort ? deps_.lanPort() : 0;
  std::vector<IfAddr> addrs = deps_.addrs ? deps_.addrs() : interfaceAddrs();
  NatInfo nat = probeNAT(ctx);
  std::vector<MapCand> mapped = deps_.mapped ? deps_.mapped() : std::vector<MapCand>{};
  return {gatherCands(addrs, port_, lanPort, nat, mapped), nat};
}

Status UdpNet::sendSignal(const std::string& device, const SigMsg& m) {
  // The local pointer keeps the hub alive through the send. It is null both without the hook and
  // while the service is not ready, and both give the same connection error.
  std::shared_ptr<Hub> hub = deps_.hub ? deps_.hub() : nullptr;
  if (!hub) return fail(Error("not connected to the service", Kind::Connection));
  std::string text = m.encode();
  Status r = hub->Send(device, text);
  debugf("signal {} -> {} sid {} ({} cands, {} bytes): err={}", sigTypeText(m.type), e_.deviceName(device), m.sid, m.cands.size(),
         text.size(), r ? std::string("<nil>") : r.error().text());
  return r;
}

// Checks the signal's form, then either files an offer for a responder task or posts an answer,
// "go" or "bday" to the session it belongs to. Signals that fail a check are dropped without a
// reply to the sender.
void UdpNet::onSignal(const std::string& from, const std::string& bytes) {
  if (life_.done()) return;
  auto m = decodeSignal(bytes);
  if (!m || m->sid.size() != 16 || m->cands.size() > 64) {
    debugf("signal from {} dropped: {} ({} bytes)", e_.deviceName(from), m ? std::string("<nil>") : m.error().text(),
           bytes.size());
    return;
  }
  // This lookup serves only the log line; delivery looks the session up again further down.
  std::shared_ptr<ProbeSession> here;
  {
    std::lock_guard lk(mu_);
    if (auto it = sess_.find(m->sid); it != sess_.end()) here = it->second;
  }
  // A type this device does not know is logged as it came, quoted: its text
  // is the peer's.
  std::string type = m->type == SigType::Other ? quoteText(m->otherType) : m->typeText();
  debugf("signal {} <- {} sid {} (session here: {})", type, e_.deviceName(from), m->sid, here ? "true" : "false");
  // Sixteen characters can still be something other than hex, so they must also decode to 8 bytes.
  auto sidBytes = hexDecode(m->sid);
  if (!sidBytes || sidBytes->size() != 8) return;
  std::string sid = hexEncode(*sidBytes);  // the lower-case form sessions are filed under

  if (m->type == SigType::Offer) {
    auto key = base64UrlDecode(m->key);
    if (!key || key->size() < 16) return;
    if (e_.options().forceRelayOnly) return;
    std::array<uint8_t, 8> idb{};
    std::copy(sidBytes->begin(), sidBytes->end(), idb.begin());
    auto s = std::make_shared<PunchSess>(*this, from, idb, std::move(*key), false);
    // Collected under mu_ but finished after it is released, since dropSess takes the same lock.
    std::shared_ptr<PunchSess> running, waiting;
    // Null when the offer was queued for a task already there, a false token when the budget
    // refused it, a true one when this call must start the task.
    std::shared_ptr<Budget::Token> place;
    bool refusedFirst = false;
    {
      std::lock_guard lk(mu_);
      // Noted before the duplicate and budget checks, so offeredWithin also counts offers that are
      // then dropped.
      offers_[from] = clock_.mono();
      if (sess_.contains(sid)) return;
      // One responder task per device: while it runs, the newest offer
      // waits for it and the sessions of older ones end.
      if (auto it = responders_.find(from); it != responders_.end()) {
        // Say offer A runs and B waits when C arrives: A and B are both finished and C becomes
        // next. A was already finished when B came, so finish has to bear being called again.
        running = it->second.running.lock();
        waiting = std::move(it->second.next);
        it->second.next = s;
        it->second.offer = std::move(*m);
      } else {
        place = std::make_shared<Budget::Token>(responding_.take(from));
        if (!*place) {
          refusedFirst = place->firstRefusal();
        } else {
          responders_[from].running = s;
        }
      }
      // Filed when queued or granted a place, not when refused, so probes and signals can find the
      // session before its task gets to it.
      if (!place || *place) sess_[sid] = s;
    }
    if (running) running->finish();
    if (waiting) waiting->finish();
    if (refusedFirst) logLine("punch {}: too many offers being answered, offers dropped", e_.deviceName(from));
    if (!place || !*place) return;
    SigMsg offer = std::move(*m);
    // A refusal means the transport is closing. The entry and the place are given back, and a
    // newer offer may have queued itself since mu_ was released, so that session is finished too.
    if (!spawn("punch-respond", [this, from, s, offer, place] { respondLoop(from, s, offer, place); })) {
      std::shared_ptr<PunchSess> left;
      {
        std::lock_guard lk(mu_);
        if (auto it = responders_.find(from); it != responders_.end()) {
          left = std::move(it->second.next);
          responders_.erase(it);
        }
        place->release();
      }
      s->finish();
      if (left) left->finish();
    }
    return;
  }
  if (m->type != SigType::Answer && m->type != SigType::Go && m->type != SigType::Bday) return;
  std::shared_ptr<PunchSess> s;
  {
    std::lock_guard lk(mu_);
    // The cast yields null for a session of another kind, which is then treated like an unknown
    // ID.
    if (auto it = sess_.find(sid); it != sess_.end()) s = std::dynamic_pointer_cast<PunchSess>(it->second);
  }
  // Knowing a session ID is not enough: the signal must come from the device the session is with.
  if (!s || s->peer() != from) return;
  if (m->type == SigType::Answer) s->answer.post(std::move(*m));
  else if (m->type == SigType::Go) s->goCh.post(true);
  else s->bday.post(true);
}

void UdpNet::respondLoop(const std::string& from, std::shared_ptr<PunchSess> s, SigMsg offer,
                         const std::shared_ptr<Budget::Token>& place) {
  for (;;) {
    s->respond(offer);
    std::shared_ptr<PunchSess> left;
    {
      std::lock_guard lk(mu_);
      auto it = responders_.find(from);
      if (it == responders_.end()) return;
      // Looking for a next offer and erasing the entry happen under one hold of mu_, so an offer
      // cannot queue itself behind a task that has already decided to leave. Once the transport is
      // closing, a waiting offer is finished instead of run.
      if (it->second.next && !life_.done()) {
        s = std::move(it->second.next);
        offer = std::move(it->second.offer);
        it->second.running = s;
        continue;
      }
      // The task's place goes with its entry: an offer right behind finds both free.
      left = std::move(it->second.next);
      responders_.erase(it);
      place->release();
    }
    if (left) left->finish();
    return;
  }
}

bool UdpNet::offeredWithin(const std::string& device, Dur span) {
  std::lock_guard lk(mu_);
  auto it = offers_.find(device);
  // The comparison is strict: an offer exactly span old no longer counts, nor does a device
  // without one.
  return it != offers_.end() && clock_.mono() - it->second < span;
}

void UdpNet::dropSess(const PunchSess& s) {
  std::lock_guard lk(mu_);
  // Comparing the pointer as well as the ID keeps a newer session under the same ID in place.
  if (auto it = sess_.find(s.sidStr()); it != sess_.end() && it->second.get() == &s) sess_.erase(it);
}

Status UdpNet::connect(const Context& ctx, const std::string& device) {
  if (e_.options().forceRelayOnly) return fail(errNoPath());
  auto [sidStr, sid] = randSID();
  // The 24 bytes travel in the offer as base64url and pass the receiver's minimum of 16.
  Bytes key(24);
  gnutls_rnd(GNUTLS_RND_NONCE, key.data(), key.size());
  auto s = std::make_shared<PunchSess>(*this, device, sid, key, true);
  // Filed before the offer goes out, because onSignal drops an answer whose session it cannot
  // find.
  addSession(sidStr, s);
  // The session ends with the caller's context or the transport, whichever first.
  Context c = life_.withDeadline(ctx.deadline());
  int key2 = ctx.onCancel([c] { c.cancel(); });
  s->bindContext(c);
  // Runs on every return below: it ends the session, takes the callback off the caller's context
  // and cancels c. It holds references, so it must be declared after s, c and key2.
  struct End {
    const Context& ctx;
    const Context& c;
    int key;
    PunchSess& s;
    ~End() {
      s.finish();
      ctx.removeOnCancel(key);
      c.cancel();
    }
  } end{ctx, c, key2, *s};

  auto [cands, nat] = gather(c);
  s->setMine(nat);
  SigMsg offer{SigType::Offer, sidStr, base64UrlEncode(key), std::move(cands), nat};
  if (auto r = sendSignal(device, offer); !r) return r;
  // Ends with an answer, after answerWait (8 s by default) or as soon as c is done.
  auto ans = s->answer.takeFor(set_.punch.answerWait, &c.doneSignal(), clock_);
  if (!ans) {
    // The caller's own error wins when its context ended; otherwise c's tells that the transport
    // closed or the deadline passed. With c still alive, only the wait ran out.
    if (c.done()) return fail(ctx.done() ? ctx.err() : c.err());
    return fail(Error("no answer", Kind::Timeout));
  }
  s->setRemote(std::move(ans->cands), std::move(ans->nat));
  return s->run(c);
}

}  // namespace tdx
