// One stream's throughput over TLS and the multiplexer on loopback TCP,
// against the same bytes through a bare TLS connection in the same run, and
// over a QUIC link between two UDP sockets on loopback.
#include <gnutls/crypto.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/net/link.h"
#include "core/net/tls.h"
#include "core/net/udp/quic.h"
#include "tests/support/testutil.h"

using namespace tdx;

namespace {

constexpr size_t kTotal = size_t(256) << 20;
constexpr size_t kPiece = 256 * 1024;  // what the peer protocol's buffers hand over
constexpr int kRounds = 7;

std::shared_ptr<const Identity> newIdentity() {
  uint8_t seed[32];
  gnutls_rnd(GNUTLS_RND_KEY, seed, sizeof seed);
  return IdentityFromSeed(seed).value();
}

TrustFunc trusts(const std::shared_ptr<const Identity>& who) {
  return [id = who->ID](const std::string& peer, const Bytes&) { return peer == id; };
}

// MiB/s of kTotal bytes written to from and read from to.
double measure(Stream& from, Stream& to) {
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::vector<uint8_t> buf(kPiece, 0x5a);
    for (size_t sent = 0; sent < kTotal; sent += kPiece)
      if (!from.write(buf.data(), buf.size())) std::abort();
  });
  std::vector<uint8_t> buf(kPiece);
  for (size_t got = 0; got < kTotal;) {
    auto r = to.read(buf.data(), buf.size());
    if (!r || *r == 0) std::abort();
    got += *r;
  }
  writer.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(kTotal >> 20) / secs;
}

double bareTls(const std::shared_ptr<const Identity>& a, const std::shared_ptr<const Identity>& b) {
  auto [d, acc] = test::tcpPair();
  Result<std::unique_ptr<TlsStream>> server = fail("not run");
  std::thread t([&, acc = std::move(acc)]() mutable {
    server = TlsStream::handshake(std::move(acc), {b, "", trusts(a)}, false);
  });
  auto client = TlsStream::handshake(std::move(d), {a, b->ID, trusts(b)}, true);
  t.join();
  if (!client || !server) std::abort();
  return measure(**client, **server);
}

double muxed(const std::shared_ptr<const Identity>& a, const std::shared_ptr<const Identity>& b) {
  auto [d, acc] = test::tcpPair();
  Result<std::shared_ptr<Link>> server = fail("not run");
  std::thread t([&, acc = std::move(acc)]() mutable {
    server = secureMux(b, trusts(a), std::move(acc), false, "", pathFor("tcp", ""));
  });
  auto client = secureMux(a, trusts(b), std::move(d), true, b->ID, pathFor("tcp", ""));
  t.join();
  if (!client || !server) std::abort();
  auto out = (*client)->Open(Context()).value();
  if (!out->write("s", 1)) std::abort();
  auto in = (*server)->Accept(Context()).value();
  char c;
  if (!readFull(*in, &c, 1)) std::abort();
  return measure(*out, *in);
}

double quic(const std::shared_ptr<const Identity>& a, const std::shared_ptr<const Identity>& b) {
  auto ta = QuicTransport::start(UdpSocket::open(0, true).value(), a, trusts(b)).value();
  auto tb = QuicTransport::start(UdpSocket::open(0, true).value(), b, trusts(a)).value();
  tb->listen();
  auto to = UdpAddr::parse("127.0.0.1:" + std::to_string(tb->port())).value();
  auto ca = ta->dial(to, b->ID, Context().withTimeout(10s)).value();
  auto cb = tb->accept(Context().withTimeout(10s)).value();
  auto out = ca->openStream(Context()).value();
  if (!out->write("s", 1)) std::abort();
  auto in = cb->acceptStream(Context()).value();
  char c;
  if (!readFull(*in, &c, 1)) std::abort();
  double mib = measure(*out, *in);
  ca->close(0);
  return mib;
}

}  // namespace

int main() {
  auto a = newIdentity(), b = newIdentity();
  double bestBare = 0, bestMux = 0, bestQuic = 0;
  for (int i = 0; i < kRounds; ++i) {
    double bare = bareTls(a, b), mux = muxed(a, b), q = quic(a, b);
    std::printf("round %d: bare TLS %.0f MiB/s, mux %.0f MiB/s, quic %.0f MiB/s\n", i + 1, bare, mux, q);
    bestBare = std::max(bestBare, bare);
    bestMux = std::max(bestMux, mux);
    bestQuic = std::max(bestQuic, q);
  }
  std::printf("plain TLS: %.0f MiB/s (best of %d, %zu MiB each)\n", bestBare, kRounds, kTotal >> 20);
  std::printf("link: mux %.2fx of bare TLS, %.0f MB/s; quic %.0f MB/s\n", bestMux / bestBare, bestMux * 1.048576,
              bestQuic * 1.048576);
  return 0;
}
