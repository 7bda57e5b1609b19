// tdxservice: a local rendezvous service, account server and stand-in
// identity provider, for tests and for trying the system on one machine.
//
//   tdxservice --listen HOST:PORT --data DIR [--idp-email ADDRESS]
//
// Prints "tdxservice listening on http://HOST:PORT" once it serves, e-mail
// codes as "code ADDRESS NNNNNN", and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tools/tdxservice/net.h"
#include "tools/tdxservice/tdxservice.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: tdxservice --listen HOST:PORT --data DIR [--idp-email ADDRESS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  tdxs::Settings set;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--listen") listen = argv[++i];
    else if (a == "--data") set.dataDir = argv[++i];
    else if (a == "--idp-email") set.idpEmail = argv[++i];
    else return usage();
  }
  if (set.dataDir.empty()) return usage();
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  std::string host = listen.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = std::atoi(listen.c_str() + colon + 1);

  sigset_t set2;
  sigemptyset(&set2);
  sigaddset(&set2, SIGINT);
  sigaddset(&set2, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set2, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  tdxs::Server srv;
  std::string err;
  int bound = srv.listen(host, port, &err);
  if (bound < 0) {
    std::fprintf(stderr, "tdxservice: %s\n", err.c_str());
    return 1;
  }
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  set.publicBase = "http://" + shown + ":" + std::to_string(bound);
  tdxs::Service svc(srv, set);
  if (!svc.load(&err)) {
    std::fprintf(stderr, "tdxservice: %s\n", err.c_str());
    return 1;
  }
  srv.setRoutes(&svc);

  std::thread sig([&] {
    int s = 0;
    sigwait(&set2, &s);
    srv.stop();
  });
  std::printf("tdxservice listening on %s\n", set.publicBase.c_str());
  std::fflush(stdout);
  srv.run();
  // The loop ends only by the signal thread's stop, which has returned then.
  sig.join();
  return 0;
}
