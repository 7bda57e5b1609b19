// tdxservice: the local stand-in for the services a lab needs.
//
//   tdxservice --stun HOST:PORT [--stun HOST:PORT]...
//
// Each --stun answers STUN binding requests on that address (port 0: any
// free port). On start one line per service tells where it listens
// ("stun 127.0.0.1:3478"); the process runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/tdxservice/stun_server.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::string> stun;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stun" && i + 1 < argc) {
      stun.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: tdxservice --stun HOST:PORT [--stun HOST:PORT]...\n");
      return 2;
    }
  }
  std::vector<std::unique_ptr<tdx::service::StunServer>> servers;
  for (const std::string& at : stun) {
    auto s = tdx::service::StunServer::start(at);
    if (!s) {
      std::fprintf(stderr, "tdxservice: %s\n", s.error().text().c_str());
      return 1;
    }
    std::printf("stun %s\n", (*s)->addr().c_str());
    servers.push_back(std::move(*s));
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  for (auto& s : servers) s->stop();
  return 0;
}
