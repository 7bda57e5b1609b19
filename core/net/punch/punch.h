// One hole-punching session with one peer: both sides send authenticated
// probes from the shared UDP socket towards every UDP candidate of the other
// (the first, with a short time-to-live, only opens this side's NAT), dial
// the other's TCP candidates, and the initiator dials QUIC to the first
// address a valid probe came from. When that gives no direct link and one
// side's NAT gives a new port per destination, the birthday method follows:
// the "hard" side opens many extra sockets that probe the peer, the "easy"
// side sprays probes at random ports of the hard side's public address, and
// the extra socket that hears one becomes a QUIC listener for the peer.
//
// Threads: the session runs in its caller's thread (connect) or a task of
// the transport (respond); pinger, TCP dials, the QUIC dial, the birthday
// tasks and a claimed socket's tasks run as the transport's tasks, holding
// the session alive. mu_ guards the fields below it and is never held while
// sending, dialling or waiting, except that the extra sockets are only used
// under it (so a socket is never closed under a sender). The transport's
// lock and mu_ are never held together.
#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/kit/context.h"
#include "core/kit/signal.h"
#include "core/kit/slot.h"
#include "core/net/punch/signal.h"
#include "core/net/udp/udpnet.h"

namespace tdx {

class PunchSess : public ProbeSession, public std::enable_shared_from_this<PunchSess> {
 public:
  PunchSess(UdpNet& u, std::string peer, std::array<uint8_t, 8> sid, Bytes key, bool initiator);
  ~PunchSess() override;

  // ProbeSession: probes on the shared socket.
  std::string peer() const override { return peer_; }
  bool checkMAC(const Probe& p) const override;
  void onProbe(const Probe& p, const UdpAddr& from, QuicTransport& on) override;

  // Runs the session as responder to an offer, then finishes it.
  void respond(const SigMsg& offer);
  // The part both roles share once offer and answer were exchanged.
  Status run(const Context& ctx);
  void prime();
  void pinger(const Context& ctx, Dur duration);
  void tcpDials();
  std::vector<UdpAddr> udpTargets();
  bool waitLinked(const Context& ctx, Dur duration);
  bool linked() const;
  // Ends the session once: wakes its tasks, leaves the table, closes its
  // extra sockets.
  void finish();
  // Ends the session's waits when ctx ends.
  void bindContext(const Context& ctx);

  // The birthday method.
  std::string birthdayRole();
  Status openBirthdaySockets();
  void birthdayRead();
  void birthdayProbe(const Context& ctx);
  // A valid probe that reached an extra socket: answered from it, then the
  // socket is claimed (or closed when another was claimed first).
  void onExtraProbe(const Probe& p, const UdpAddr& from, std::unique_ptr<UdpSocket> sock);
  void claim(std::unique_ptr<UdpSocket> sock, const UdpAddr& from);

  // Signals from the transport's onSignal; a full slot drops the new one.
  Slot<SigMsg> answer;
  Slot<bool> goCh;
  Slot<bool> bday;

  const std::string& sidStr() const { return sidStr_; }
  const std::array<uint8_t, 8>& sid() const { return sid_; }
  bool initiator() const { return initiator_; }
  Signal& done() { return done_; }
  void setRemote(std::vector<Cand> c, std::optional<NatInfo> nat);
  void setMine(NatInfo n);
  size_t extraCount() const;
  std::vector<int> extraPorts() const;
  bool claimed() const;

 private:
  std::vector<uint8_t> probe(int kind) const;
  // Waits d unless the session ends first; true when it ended.
  bool pause(Dur d);
  void dial(UdpAddr to);

  UdpNet& u_;
  const std::string peer_;
  const std::array<uint8_t, 8> sid_;
  const std::string sidStr_;
  const Bytes key_;
  const bool initiator_;
  std::string peerName_;

  mutable std::mutex mu_;  // guards the fields below
  std::vector<Cand> remote_;
  std::optional<NatInfo> rnat_;
  NatInfo mine_;
  bool dialing_ = false;
  std::string bdayRole_;
  std::vector<std::unique_ptr<UdpSocket>> extra_;
  bool claimed_ = false;
  Context bound_;
  int boundKey_ = 0;

  Signal done_;  // closed by finish
  Signal halt_;  // closed by finish or the end of the bound context: every wait ends
  std::once_flag doneOnce_;
};

}  // namespace tdx
