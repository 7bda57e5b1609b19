// One stream's throughput over TLS and the multiplexer on loopback TCP,
// against the same bytes through a bare TLS connection in the same run, and
// over a QUIC link between two UDP sockets on loopback.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/net/link.h"
#include "core/net/tls.h"
#include "core/net/udp/quic.h"
#include "bench/bare_tls.h"
#include "tests/support/testutil.h"

using namespace tdx;
using bench::newIdentity;
using bench::trusts;

namespace {

constexpr size_t kTotal = size_t(256) << 20;
constexpr size_t kPiece = 256 * 1024;  // what the peer protocol's buffers hand over
// Each path is timed this many times and main keeps its fastest round, since other load on the
// machine can only slow a round down.
constexpr int kRounds = 7;

double bareTls() {
  auto [d, acc] = test::tcpPair();
  return bench::bareTlsMiBps(std::move(d), std::move(acc), kTotal);
}

// The server's handshake runs on a thread of its own because each side of a TLS handshake waits
// for the other's messages. The join comes before server is read, so the thread's write to it is
// complete.
double muxed(const std::shared_ptr<const Identity>& a, const std::shared_ptr<const Identity>& b) {
  auto [d, acc] = test::tcpPair();
  Result<std::shared_ptr<Link>> server = fail("not run");
  std::thread t([&, acc = std::move(acc)]() mutable {
    server = secureMux(b, trusts(a), std::move(acc), false, "", pathFor(Transport::Tcp, ""));
  });
  auto client = secureMux(a, trusts(b), std::move(d), true, b->id, pathFor(Transport::Tcp, ""));
  t.join();
  if (!client || !server) std::abort();
  auto out = (*client)->Open(Context()).value();
  if (!out->write("s", 1)) std::abort();
  auto in = (*server)->Accept(Context()).value();
  char c;
  // Takes the opening byte off the stream, so that the measurement starts with nothing left to
  // read.
  if (!readFull(*in, &c, 1)) std::abort();
  return bench::measureMiBps(*out, *in, kTotal, kPiece);
}

double quic(const std::shared_ptr<const Identity>& a, const std::shared_ptr<const Identity>& b) {
  // Port 0 lets the system pick a free port; tb->port() below tells the dialer which one it got.
  auto ta = QuicTransport::start(UdpSocket::open(0, true).value(), a, trusts(b)).value();
  auto tb = QuicTransport::start(UdpSocket::open(0, true).value(), b, trusts(a)).value();
  tb->listen();
  auto to = UdpAddr::parse("127.0.0.1:" + std::to_string(tb->port())).value();
  auto ca = ta->dial(to, b->id, Context().withTimeout(10s)).value();
  auto cb = tb->accept(Context().withTimeout(10s)).value();
  auto out = ca->openStream(Context()).value();
  // Opening a QUIC stream sends nothing by itself; the peer learns of it from the first frame, so
  // without this byte acceptStream would have nothing to return.
  if (!out->write("s", 1)) std::abort();
  auto in = cb->acceptStream(Context()).value();
  char c;
  if (!readFull(*in, &c, 1)) std::abort();
  double mib = bench::measureMiBps(*out, *in, kTotal, kPiece);
  ca->close(0);
  return mib;
}

}  // namespace

int main() {
  auto a = newIdentity(), b = newIdentity();
  double bestBare = 0, bestMux = 0, bestQuic = 0;
  for (int i = 0; i < kRounds; ++i) {
    double bare = bareTls(), mux = muxed(a, b), q = quic(a, b);
    std::printf("round %d: bare TLS %.0f MiB/s, mux %.0f MiB/s, quic %.0f MiB/s\n", i + 1, bare, mux, q);
    bestBare = std::max(bestBare, bare);
    bestMux = std::max(bestMux, mux);
    bestQuic = std::max(bestQuic, q);
  }
  std::printf("plain TLS: %.0f MiB/s (best of %d, %zu MiB each)\n", bestBare, kRounds, kTotal >> 20);
  // The ratio compares the two best figures, which may come from different rounds. The factor
  // turns MiB into MB: 1000 MiB/s prints as 1049 MB/s.
  std::printf("link: mux %.2fx of bare TLS, %.0f MB/s; quic %.0f MB/s\n", bestMux / bestBare, bestMux * 1.048576,
              bestQuic * 1.048576);
  return 0;
}
