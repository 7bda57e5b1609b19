// tdxservice: the local stand-in for the services a lab or a test needs: the
// rendezvous service, the account server and an identity provider over HTTP
// and WebSocket, the download host of the update checks, and STUN.
//
//   tdxservice [--listen HOST:PORT --data DIR [--idp-email ADDRESS] [--updates DIR]
//               [--tls-cert PEM --tls-key PEM] [--room-seconds N] [--relay-queue BYTES]
//               [--relay-record DIR]]
//               [--stun HOST:PORT]...
//
// With --tls-cert and --tls-key it speaks HTTPS and WSS only ("listening on
// https://HOST:PORT"), with that certificate chain and key.
// --updates serves the files of DIR at "/" (the signed "manifest.json", its
// ".sig" and the release files) and prints "update NAME" for each one served.
// A relay room whose second side has not come within --room-seconds (30)
// is closed. A room queues at most --relay-queue bytes (4 MiB) for a side
// before it stops reading the other side. --relay-record writes the bytes
// each side of a paired room sent to DIR/ROOM.0 (the side that asked) and
// DIR/ROOM.1.
// Prints one line per service once it serves ("tdxservice listening on
// http://HOST:PORT", "stun 127.0.0.1:3478"), e-mail codes as
// "code ADDRESS NNNNNN", and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/fsx.h"
#include "tools/tdxservice/net.h"
#include "tools/tdxservice/stun_server.h"
#include "tools/tdxservice/tdxservice.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tdxservice [--listen HOST:PORT --data DIR [--idp-email ADDRESS] [--updates DIR]\n"
               "                  [--tls-cert PEM --tls-key PEM] [--room-seconds N] [--relay-queue BYTES]\n"
               "                  [--relay-record DIR]]\n"
               "                  [--stun HOST:PORT]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string listen;
  tdxs::Settings conf;
  std::vector<std::string> stun;
  std::string tlsCert, tlsKey;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--listen") listen = argv[++i];
    else if (a == "--data") conf.dataDir = argv[++i];
    else if (a == "--idp-email") conf.idpEmail = argv[++i];
    else if (a == "--updates") conf.updatesDir = argv[++i];
    else if (a == "--tls-cert") tlsCert = argv[++i];
    else if (a == "--tls-key") tlsKey = argv[++i];
    else if (a == "--stun") stun.push_back(argv[++i]);
    else if (a == "--room-seconds") {
      conf.roomSeconds = std::atoll(argv[++i]);
      if (conf.roomSeconds <= 0) return usage();
    } else if (a == "--relay-queue") {
      long long n = std::atoll(argv[++i]);
      if (n <= 0) return usage();
      conf.relayQueue = size_t(n);
    } else if (a == "--relay-record") conf.relayRecord = argv[++i];
    else return usage();
  }
  if (!conf.dataDir.empty() && listen.empty()) listen = "127.0.0.1:0";
  if ((!listen.empty() || !conf.updatesDir.empty() || !tlsCert.empty()) && conf.dataDir.empty()) return usage();
  if (tlsCert.empty() != tlsKey.empty()) return usage();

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

  tdxs::Server srv;
  std::unique_ptr<tdxs::Service> svc;
  if (!listen.empty()) {
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return usage();
    std::string host = listen.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string err;
    int bound = srv.listen(host, std::atoi(listen.c_str() + colon + 1), &err);
    if (bound < 0) {
      std::fprintf(stderr, "tdxservice: %s\n", err.c_str());
      return 1;
    }
    if (!tlsCert.empty() && !srv.useTls(tlsCert, tlsKey, &err)) {
      std::fprintf(stderr, "tdxservice: %s\n", err.c_str());
      return 1;
    }
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    conf.publicBase = (tlsCert.empty() ? "http://" : "https://") + shown + ":" + std::to_string(bound);
    if (!conf.relayRecord.empty()) {
      if (auto m = tdx::mkdirAll(conf.relayRecord, 0700); !m) {
        std::fprintf(stderr, "tdxservice: %s\n", m.error().text().c_str());
        return 1;
      }
    }
    svc = std::make_unique<tdxs::Service>(srv, conf);
    if (!svc->load(&err)) {
      std::fprintf(stderr, "tdxservice: %s\n", err.c_str());
      return 1;
    }
    srv.setRoutes(svc.get());
  }

  if (svc) {
    std::thread sig([&] {
      int s = 0;
      sigwait(&set, &s);
      srv.stop();
    });
    std::printf("tdxservice listening on %s\n", conf.publicBase.c_str());
    std::fflush(stdout);
    srv.run();
    // The loop ends only by the signal thread's stop, which has returned then.
    sig.join();
  } else {
    int s = 0;
    sigwait(&set, &s);
  }
  for (auto& s : servers) s->stop();
  return 0;
}
