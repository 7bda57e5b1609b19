// An in-memory Link pair for tests of what runs on links: streams are memory
// pipes, and closing either end ends the link for both, with every stream on
// it. connectLinks is the one place tests get a connected pair from, so the
// same tests can run over another kind of link by changing it alone.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/id/config.h"
#include "core/id/identity.h"
#include "core/kit/task.h"
#include "core/net/link.h"
#include "core/net/mux.h"
#include "tests/support/testutil.h"

namespace tdx::test {

// One end of a link to be made: its device, its trust check and how it sees
// the link.
struct LinkEnd {
  std::shared_ptr<const Identity> id;
  TrustFunc trust;
  Path path;
};

struct LinkPair {
  std::shared_ptr<Link> a;  // held by the first end; its peer is the second
  std::shared_ptr<Link> b;
  // The link goes silent both ways without ending: streams opened from now
  // on are never accepted, like a peer that vanished without a word.
  std::function<void()> freeze;
  // Whatever carries the link in the test (a relay between two sockets).
  std::shared_ptr<void> keep;
};

namespace memlink {

// A stream handle; the link keeps a weak reference so that its end closes
// every stream.
class HeldStream : public Stream {
 public:
  explicit HeldStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  ~HeldStream() override { s_->close(); }
  Result<size_t> read(void* buf, size_t n) override { return s_->read(buf, n); }
  Status write(const void* buf, size_t n) override { return s_->write(buf, n); }
  void close() override { s_->close(); }
  void setReadDeadline(Mono t) override { s_->setReadDeadline(t); }
  void setWriteDeadline(Mono t) override { s_->setWriteDeadline(t); }

 private:
  std::shared_ptr<Stream> s_;
};

struct Shared {
  std::mutex mu;  // guards everything below but done
  std::condition_variable cv;
  std::deque<std::unique_ptr<Stream>> incoming[2];
  std::vector<std::weak_ptr<Stream>> streams;
  std::vector<std::unique_ptr<Stream>> parked;  // opened while frozen; never accepted
  bool closed = false;
  bool frozen = false;
  Signal done;

  void end() {
    std::vector<std::weak_ptr<Stream>> all;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      all.swap(streams);
    }
    cv.notify_all();
    for (auto& w : all)
      if (auto s = w.lock()) s->close();
    done.close();
  }
};

class MemLink : public Link {
 public:
  MemLink(std::shared_ptr<Shared> sh, int side, std::string peer, std::string id, Path path)
      : sh_(std::move(sh)), side_(side), peer_(std::move(peer)), id_(std::move(id)), path_(std::move(path)) {}
  ~MemLink() override { sh_->end(); }

  Result<std::unique_ptr<Stream>> Accept(const Context&) override {
    std::unique_lock lk(sh_->mu);
    sh_->cv.wait(lk, [&] { return sh_->closed || !sh_->incoming[side_].empty(); });
    if (sh_->closed) return fail("link closed", Kind::Closed);
    auto s = std::move(sh_->incoming[side_].front());
    sh_->incoming[side_].pop_front();
    return s;
  }
  Status Close() override {
    sh_->end();
    return {};
  }
  Signal& Done() override { return sh_->done; }
  std::string ID() const override { return id_; }
  Result<std::unique_ptr<Stream>> Open(const Context&) override {
    auto [x, y] = memPipe();
    std::shared_ptr<Stream> mine(std::move(x)), theirs(std::move(y));
    {
      std::lock_guard lk(sh_->mu);
      if (sh_->closed) return fail("link closed", Kind::Closed);
      sh_->streams.push_back(mine);
      sh_->streams.push_back(theirs);
      auto other = std::make_unique<HeldStream>(theirs);
      if (sh_->frozen)
        sh_->parked.push_back(std::move(other));
      else
        sh_->incoming[1 - side_].push_back(std::move(other));
    }
    sh_->cv.notify_all();
    return std::make_unique<HeldStream>(mine);
  }
  Path path() const override { return path_; }
  std::string Peer() const override { return peer_; }

 private:
  std::shared_ptr<Shared> sh_;
  int side_;
  std::string peer_, id_;
  Path path_;
};

inline LinkPair pair(const LinkEnd& a, const LinkEnd& b) {
  auto sh = std::make_shared<Shared>();
  std::string id = randomID();  // both ends derive the same ID
  LinkPair p;
  p.a = std::make_shared<MemLink>(sh, 0, b.id->id, id, a.path);
  p.b = std::make_shared<MemLink>(sh, 1, a.id->id, id, b.path);
  std::weak_ptr<Shared> weak = sh;
  p.freeze = [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->mu);
      s->frozen = true;
    }
  };
  return p;
}

}  // namespace memlink

namespace tcplink {

// Copies bytes between two loopback TCP connections; frozen, it swallows
// them instead, so the link goes silent without ending.
class Relay {
 public:
  Relay(std::unique_ptr<Stream> x, std::unique_ptr<Stream> y) : x_(std::move(x)), y_(std::move(y)) {
    there_.start("relay-a", [this] { copy(*x_, *y_); });
    back_.start("relay-b", [this] { copy(*y_, *x_); });
  }
  ~Relay() {
    x_->close();
    y_->close();
    there_.join();
    back_.join();
  }
  void freeze() { frozen_ = true; }

 private:
  void copy(Stream& from, Stream& to) {
    std::vector<char> buf(64 << 10);
    for (;;) {
      auto r = from.read(buf.data(), buf.size());
      if (!r || *r == 0) break;
      if (!frozen_ && !to.write(buf.data(), *r)) break;
    }
    to.close();
    from.close();
  }
  std::unique_ptr<Stream> x_, y_;
  std::atomic<bool> frozen_{false};
  Task there_, back_;
};

// secureMux at both ends of a relayed loopback TCP connection. The TLS peer
// check accepts any device: what the engine itself refuses is the subject of
// the tests, as for a link made before the device list changed.
inline LinkPair pair(const LinkEnd& a, const LinkEnd& b) {
  auto [aRaw, relayA] = tcpPair();
  auto [relayB, bRaw] = tcpPair();
  auto relay = std::make_shared<Relay>(std::move(relayA), std::move(relayB));
  TrustFunc any = [](const std::string&, const Bytes&) { return true; };
  Result<std::shared_ptr<Link>> lb = fail("not run");
  std::thread t([&] { lb = secureMux(b.id, any, std::move(bRaw), false, "", b.path); });
  auto la = secureMux(a.id, any, std::move(aRaw), true, b.id->id, a.path);
  t.join();
  if (!la || !lb) throw std::runtime_error("secureMux: " + (la ? lb.error().text() : la.error().text()));
  LinkPair p;
  p.a = *la;
  p.b = *lb;
  std::weak_ptr<Relay> weak = relay;
  p.freeze = [weak] {
    if (auto r = weak.lock()) r->freeze();
  };
  p.keep = relay;
  return p;
}

}  // namespace tcplink

// A connected link pair between two devices: secureMux over loopback TCP,
// through a relay that can freeze the link.
inline LinkPair connectLinks(const LinkEnd& a, const LinkEnd& b) { return tcplink::pair(a, b); }

}  // namespace tdx::test
