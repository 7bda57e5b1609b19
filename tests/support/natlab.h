// A small internet in network namespaces, for tests of links across NATs.
//
//   internet namespace: 203.0.113.1 (tdxservice: rendezvous, accounts and a
//   STUN server) and 203.0.113.2 (a second STUN server), routing between
//   the devices' public links 198.18.N.0/24 and taking three hops off every
//   packet's time-to-live, as a path of several routers would.
//
//   per device N, of a kind:
//     "open": the device's namespace sits on the internet as 198.18.N.2.
//     "easy": a router namespace holds 198.18.N.2 and masquerades the
//             device's private network 10.(100+N).0.0/24; a mapping keeps
//             its port for every destination.
//     "hard": the same with --random-fully: a new public port for every
//             destination.
//
// Every interface is made inside the lab's own namespaces, so nothing of the
// machine's own network changes. The lab removes its namespaces when it goes
// (also when a test fails), and on creation removes the namespaces of labs
// whose process died without cleaning up. Hosts and services that run inside
// must be stopped before the lab goes: declare them after it.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/service_proc.h"
#include "tests/support/testutil.h"

namespace tdx::test {

class NatLab {
 public:
  struct Device {
    std::string kind;      // "open", "easy" or "hard"
    std::string ns;        // where the device's programs run
    std::string router;    // the NAT's namespace; "" for "open"
    std::string publicIP;  // the address the internet sees
    std::string localIP;   // the device's own address
  };

  static constexpr const char* kServiceIP = "203.0.113.1";
  static constexpr const char* kStun2IP = "203.0.113.2";

  NatLab() : prefix_("tdxl" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      why_ = "not running as root";
      return;
    }
    if (sh("command -v iptables").first != 0) {
      why_ = "iptables is not installed";
      return;
    }
    removeStale();
    inet_ = prefix_ + "i";
    if (!makeNs(inet_)) return;
    run({"ip -n " + inet_ + " link set lo up", "ip -n " + inet_ + " addr add " + kServiceIP + "/32 dev lo",
         "ip -n " + inet_ + " addr add " + kStun2IP + "/32 dev lo",
         "ip netns exec " + inet_ + " sysctl -qw net.ipv4.ip_forward=1",
         // The internet is several routers wide: a packet sent with a short
         // time-to-live (hole punching's priming) dies inside it instead of
         // reaching the other side's NAT.
         "ip netns exec " + inet_ + " iptables -t mangle -A PREROUTING -j TTL --ttl-dec 2"});
  }

  ~NatLab() {
    svc_.reset();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + *it);
  }
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  // Empty when the lab works so far; otherwise why it does not.
  const std::string& why() const { return why_; }
  const std::string& internet() const { return inet_; }

  // Adds a device behind a NAT of that kind; check why() afterwards.
  const Device& add(const std::string& kind) {
    int n = int(devices_.size()) + 1;
    auto d = std::make_unique<Device>();
    d->kind = kind;
    d->ns = prefix_ + "d" + std::to_string(n);
    d->publicIP = "198.18." + std::to_string(n) + ".2";
    const std::string pubNet = "198.18." + std::to_string(n);
    const std::string inetIf = "n" + std::to_string(n);
    if (kind != "open" && kind != "easy" && kind != "hard") {
      why_ = "no such NAT kind: " + kind;
    } else if (why_.empty() && makeNs(d->ns)) {
      run({"ip -n " + d->ns + " link set lo up"});
      if (kind == "open") {
        d->localIP = d->publicIP;
        run({"ip -n " + inet_ + " link add " + inetIf + " type veth peer name eth0 netns " + d->ns,
             "ip -n " + inet_ + " addr add " + pubNet + ".1/24 dev " + inetIf,
             "ip -n " + inet_ + " link set " + inetIf + " up",
             "ip -n " + d->ns + " addr add " + d->publicIP + "/24 dev eth0", "ip -n " + d->ns + " link set eth0 up",
             "ip -n " + d->ns + " route add default via " + pubNet + ".1"});
      } else {
        d->router = prefix_ + "r" + std::to_string(n);
        const std::string privNet = "10." + std::to_string(100 + n) + ".0";
        d->localIP = privNet + ".2";
        if (makeNs(d->router))
          run({"ip -n " + d->router + " link set lo up",
               "ip -n " + inet_ + " link add " + inetIf + " type veth peer name wan netns " + d->router,
               "ip -n " + inet_ + " addr add " + pubNet + ".1/24 dev " + inetIf,
               "ip -n " + inet_ + " link set " + inetIf + " up",
               "ip -n " + d->router + " addr add " + d->publicIP + "/24 dev wan",
               "ip -n " + d->router + " link set wan up",
               "ip -n " + d->router + " route add default via " + pubNet + ".1",
               "ip -n " + d->router + " link add lan type veth peer name eth0 netns " + d->ns,
               "ip -n " + d->router + " addr add " + privNet + ".1/24 dev lan",
               "ip -n " + d->router + " link set lan up",
               "ip -n " + d->ns + " addr add " + d->localIP + "/24 dev eth0", "ip -n " + d->ns + " link set eth0 up",
               "ip -n " + d->ns + " route add default via " + privNet + ".1",
               "ip netns exec " + d->router + " sysctl -qw net.ipv4.ip_forward=1",
               "ip netns exec " + d->router + " iptables -t nat -A POSTROUTING -o wan -j MASQUERADE" +
                   (kind == "hard" ? " --random-fully" : "")});
      }
    }
    devices_.push_back(std::move(d));
    return *devices_.back();
  }

  // Starts tdxservice in the internet namespace, serving STUN on both
  // addresses; its base URL, or "" (and why()) when it did not start.
  // extra: further arguments of tdxservice (a relay record directory, say).
  std::string startService(const std::string& dataDir, const std::vector<std::string>& extra = {}) {
    if (!why_.empty()) return {};
    std::vector<std::string> args{"--stun", std::string(kServiceIP) + ":3478", "--stun", std::string(kStun2IP) + ":3478"};
    args.insert(args.end(), extra.begin(), extra.end());
    svc_ = std::make_unique<ServiceProc>(dataDir, std::string(kServiceIP) + ":0", inet_, args);
    if (svc_->base().empty()) why_ = "tdxservice did not start in the lab";
    return svc_->base();
  }
  ServiceProc* service() { return svc_.get(); }

  // The STUN servers as a device names them.
  static std::vector<std::string> stunServers() {
    return {std::string(kServiceIP) + ":3478", std::string(kStun2IP) + ":3478"};
  }
  // tdxhost arguments that point a device at the lab's STUN servers.
  static std::vector<std::string> stunArgs() {
    std::vector<std::string> a;
    for (const auto& s : stunServers()) {
      a.push_back("--stun");
      a.push_back(s);
    }
    return a;
  }

  // Runs fn on a thread of its own that has entered the namespace: sockets
  // fn makes belong to that namespace for their whole life, whichever thread
  // uses them later. Threads fn starts stay in the test's own namespace, so
  // anything that opens sockets later must run in a tdxhost process instead.
  template <class F>
  static bool inNs(const std::string& ns, F&& fn) {
    return inNamespace(ns, std::forward<F>(fn));
  }

  // Runs a shell command inside a namespace of the lab.
  static std::pair<int, std::string> exec(const std::string& ns, const std::string& cmd) {
    return sh("ip netns exec " + ns + " " + cmd);
  }

 private:
  bool makeNs(const std::string& ns) {
    auto [rc, out] = sh("ip netns add " + ns);
    if (rc != 0) {
      why_ = "ip netns add failed: " + out;
      return false;
    }
    made_.push_back(ns);
    return true;
  }

  void run(const std::vector<std::string>& steps) {
    for (const auto& s : steps) {
      if (!why_.empty()) return;
      auto [rc, out] = sh(s);
      if (rc != 0) why_ = s + " failed: " + out;
    }
  }

  // Namespaces of earlier labs whose process is gone (killed before its
  // destructor ran).
  static void removeStale() {
    std::istringstream in(sh("ip netns list").second);
    std::string line;
    while (std::getline(in, line)) {
      std::string name = line.substr(0, line.find(' '));
      if (!name.starts_with("tdxl")) continue;
      size_t end = 4;
      while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
      if (end == 4) continue;
      pid_t pid = pid_t(std::stol(name.substr(4, end - 4)));
      if (::kill(pid, 0) != 0 && errno == ESRCH) sh("ip netns del " + name);
    }
  }

  std::string prefix_, inet_, why_;
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::unique_ptr<ServiceProc> svc_;
};

}  // namespace tdx::test
