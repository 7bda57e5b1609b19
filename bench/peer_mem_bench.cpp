// What a listed device can make this one hold, in this process's resident
// memory (the core and the played device share it; the device holds almost
// nothing of what it sends):
//   giant indexes  10 index answers of 24 MB, each with another giant
//                  origin, against the memory before the first: what stays
//                  once they are refused and the pull succeeds;
//   silent streams 200 streams opened on the link and left silent, against
//                  the memory before them.
// Last line:
//   peer memory: 10 giant indexes +X MiB after, 200 silent streams +Y MiB
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/sync/engine.h"
#include "core/sync/engine_settings.h"
#include "tests/support/hostile_peer.h"
#include "tests/support/memlink.h"
#include "tests/support/engine_access.h"

using namespace tdx;
using namespace tdx::test;
namespace fs = std::filesystem;

namespace {

bool waitFor(const std::function<bool()>& pred, Dur limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

int main() {
  TempDir tmp;
  auto me = identityOf(1), peer = identityOf(2);
  auto cfg = std::make_shared<Config>();
  cfg->name = "Me";
  Options o;
  o.dataDir = tmp.sub("data");
  o.identity = me;
  o.config = cfg;
  o.lanPort = o.beaconPort = o.udpPort = -1;
  EngineSettings s;
  s.backoffUnit = 1ms;  // the refused answers follow one another at once
  Engine eng(std::move(o), s);
  if (!eng.Start()) return 1;
  eng.SetDevices({deviceRecord(*me, "Me"), deviceRecord(*peer, "Hostile")});
  fs::create_directories(tmp.sub("folder"));
  if (!eng.AddFolder(Folder{"f1", "Photos", tmp.sub("folder"), "", false})) return 1;
  Path lan{PathKind::Lan, "", "192.168.1.20:47781", Transport::Tcp};
  TrustFunc any = [](const std::string&, const Bytes&) { return true; };
  LinkPair pr = connectLinks({me, test::inside(eng).trustFunc(), lan}, {peer, any, lan});
  test::inside(eng).addLink(pr.a);
  int rc = 0;
  {
    HostilePeer hostile;
    if (!hostile.attach(pr.b) || !waitFor([&] { return test::inside(eng).link(peer->id) != nullptr; }, 20s)) {
      std::fprintf(stderr, "peer_mem_bench: no link\n");
      return 1;
    }
    std::this_thread::sleep_for(1s);  // the first scan and announcements settle
    double start = selfRssMiB();
    hostile.announce(1);
    if (!waitFor([&] { return test::inside(eng).syncedGen(peer->id, "f1") == 1; }, 600s)) {
      std::fprintf(stderr, "peer_mem_bench: the pull never succeeded\n");
      return 1;
    }
    double giant = selfRssMiB() - start;

    int threads = selfThreads();
    start = selfRssMiB();
    hostile.openSilent(200);
    int seen = 0;
    waitFor([&] {
      int now = selfThreads();
      bool still = now == seen && now > threads + 100;
      seen = now;
      if (!still) std::this_thread::sleep_for(300ms);
      return still;
    }, 60s);
    double silent = selfRssMiB() - start;
    std::printf("silent streams taken in: %d\n", seen - threads);
    std::printf("peer memory: %d giant indexes %+.0f MiB after, 200 silent streams %+.0f MiB\n", hostile.giants,
                giant, silent);
    hostile.close();
  }
  eng.Stop();
  return rc;
}
