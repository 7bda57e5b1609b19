// A device of the account that misbehaves on a real link: it answers every
// index request of a "sync" stream with one giant index (each with another
// giant origin, written piece by piece so that this side holds none of it),
// and it opens streams it never says a word on. Shared by the memory test
// and the peer memory benchmark, with the process's own figures they read.
#pragma once
#include <malloc.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's runtime has it; its header is not always installed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/task.h"
#include "core/net/link.h"
#include "core/sync/peers.h"
#include "core/sync/proto.h"

namespace tdx::test {

class HostilePeer {
 public:
  // The size of each giant index answer, and how many are given; every
  // later request is answered with an empty index.
  size_t giantBytes = 24u << 20;
  int giants = 10;
  std::atomic<int> indexesAsked{0};
  std::atomic<int> indexesEnded{0};  // answers written or given up

  // Serves what the other end opens on link and opens a control stream.
  bool attach(std::shared_ptr<Link> link) {
    link_ = std::move(link);
    tasks_.spawn("hostile-accept", [this, l = link_] {
      for (;;) {
        auto s = l->Accept(Context());
        if (!s) return;
        auto held = std::make_shared<std::unique_ptr<Stream>>(std::move(*s));
        tasks_.spawn("hostile-stream", [this, held] { serve(std::move(*held)); });
      }
    });
    auto ctl = link_->Open(Context().withTimeout(std::chrono::seconds(5)));
    if (!ctl) return false;
    ctl_ = newSession(std::move(*ctl), "");
    return bool(writeMsg(ctl_->w, openMsg(StreamKind::Ctl)));
  }
  // Announces folder f1 at generation gen: the other end pulls it.
  bool announce(int64_t gen) {
    Msg m;
    m.type = MsgType::State;
    m.state = PeerState{"Hostile", {FolderInfo{"f1", "Photos", "", gen, 0}}, {}, true};
    return bool(writeMsg(ctl_->w, m));
  }
  // Opens n streams and never writes on them.
  void openSilent(int n) {
    for (int i = 0; i < n; ++i)
      if (auto s = link_->Open(Context().withTimeout(std::chrono::seconds(5)))) silent_.push_back(std::move(*s));
  }
  void close() {
    if (link_) link_->Close();
    tasks_.joinAll();
    silent_.clear();
    ctl_.reset();
  }
  ~HostilePeer() { close(); }

 private:
  void serve(std::unique_ptr<Stream> st) {
    auto s = newSession(std::move(st), "");
    Msg m;
    if (!readMsg(s->r, m) || m.type != MsgType::Open || m.kind != StreamKind::Sync) return;
    while (readMsg(s->r, m)) {
      if (m.type != MsgType::Index) return;
      int k = indexesAsked++;
      if (k >= giants) {
        Msg empty;
        empty.type = MsgType::Index;
        if (!writeMsg(s->w, empty)) return;
        continue;
      }
      writeGiant(*s, k);
      ++indexesEnded;
    }
  }
  void writeGiant(Session& s, int k) {
    std::string head = R"({"t":"index","files":{"a.txt":{"s":1,"m":1,"o":")" + std::to_string(k) + "-";
    std::string tail = R"("}}})";
    size_t fill = giantBytes - head.size() - tail.size();
    uint8_t len[4] = {uint8_t(giantBytes >> 24), uint8_t(giantBytes >> 16), uint8_t(giantBytes >> 8), uint8_t(giantBytes)};
    if (!s.w.write(len, 4) || !s.w.write(head.data(), head.size())) return;
    std::string piece(64 * 1024, 'x');
    for (size_t left = fill; left > 0;) {
      size_t n = std::min(left, piece.size());
      // The other end gives up on it: what it no longer reads fills the
      // stream's window, and the write waits no longer than this.
      s.conn().setWriteDeadline(Clock::real().deadlineAfter(std::chrono::seconds(1)));
      if (!s.w.write(piece.data(), n)) return;
      left -= n;
    }
    (void)s.w.write(tail.data(), tail.size());
    (void)s.w.flush();
  }

  std::shared_ptr<Link> link_;
  std::unique_ptr<Session> ctl_;
  std::vector<std::unique_ptr<Stream>> silent_;
  TaskGroup tasks_;
};

// The process's resident memory and thread count, from /proc/self/status.
inline double selfRssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}
// The bytes the heap holds in use (not what it keeps freed), in MiB.
inline double heapInUseMiB() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return double(__sanitizer_get_current_allocated_bytes()) / (1 << 20);
#else
  struct mallinfo2 mi = ::mallinfo2();
  return double(mi.uordblks + mi.hblkhd) / (1 << 20);
#endif
}
inline int selfThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

}  // namespace tdx::test
