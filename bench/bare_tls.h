// The baseline of the link benchmarks: bytes memory to memory through one
// bare TLS session with the link's own handshake and cipher, no multiplexer.
#pragma once
#include <gnutls/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "core/net/link.h"
#include "core/net/tls.h"

namespace tdx::bench {

inline std::shared_ptr<const Identity> newIdentity() {
  uint8_t seed[32];
  gnutls_rnd(GNUTLS_RND_KEY, seed, sizeof seed);
  return IdentityFromSeed(seed).value();
}

inline TrustFunc trusts(const std::shared_ptr<const Identity>& who) {
  return [id = who->id](const std::string& peer, const Bytes&) { return peer == id; };
}

// MiB/s of total bytes written to from in pieces and read from to.
inline double measureMiBps(Stream& from, Stream& to, size_t total, size_t piece = 256 * 1024) {
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::vector<uint8_t> buf(piece, 0x5a);
    for (size_t sent = 0; sent < total; sent += piece)
      if (!from.write(buf.data(), buf.size())) std::abort();
  });
  std::vector<uint8_t> buf(piece);
  for (size_t got = 0; got < total;) {
    auto r = to.read(buf.data(), buf.size());
    if (!r || *r == 0) std::abort();
    got += *r;
  }
  writer.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(total >> 20) / secs;
}

// MiB/s through one TLS session over a connected pair of streams.
inline double bareTlsMiBps(std::unique_ptr<Stream> dialer, std::unique_ptr<Stream> acceptor, size_t total) {
  auto a = newIdentity(), b = newIdentity();
  Result<std::unique_ptr<TlsStream>> server = fail("not run");
  std::thread t([&, acc = std::move(acceptor)]() mutable {
    server = TlsStream::handshake(std::move(acc), {b, "", trusts(a)}, false);
  });
  auto client = TlsStream::handshake(std::move(dialer), {a, b->id, trusts(b)}, true);
  t.join();
  if (!client || !server) std::abort();
  return measureMiBps(**client, **server, total);
}

}  // namespace tdx::bench
