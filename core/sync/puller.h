// The puller: brings this device's folders up to date with what its peers
// advertise. A peer whose advertised generation of a folder moved gets a
// job; one worker per peer and folder runs its jobs one after another, each
// a pull over a "sync" stream; failed pulls back off before the next try.
//
// Owned by the engine; any thread may call it. mu_ guards the jobs and the
// per-peer back-off and is never held while another lock is taken (the
// engine's lock order is in engine.h). Workers are joined by join().
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/kit/clock.h"
#include "core/kit/executor.h"
#include "core/kit/task.h"
#include "core/kit/timer.h"
#include "core/sync/folder_table.h"
#include "core/sync/link_registry.h"
#include "core/sync/peer_table.h"
#include "core/sync/proto.h"

namespace tdx {

struct PullSettings {
  Dur backoffUnit = 5s;   // after n failures in a row: unit * 2^min(n, backoffMaxShift)
  int backoffMaxShift = 5;
  Dur retrySlack = 50ms;  // a retry runs this long after the back-off ends
  Dur syncOpen = 20s;     // opening a "sync" stream
  Dur syncHello = 20s;    // writing its "open"
  int pullAhead = 64;     // files asked for before the first of them is taken
  // A pull makes what it applied durable at least this often, and after
  // this many changes, so that a crash loses little of a long pull.
  Dur recordEvery = 2s;
  int recordFiles = 500;
  // Received files wait in their temporary files until a group of them is
  // flushed to disk at once (a flush costs a disk round trip, however few
  // its bytes); a group closes at this many files, bytes or this age.
  int flushFiles = 1000;
  int64_t flushBytes = int64_t(64) << 20;
  Dur flushAfter = 1s;
};

// Whether an error is or wraps a network failure or an end of stream, or a
// broken transfer: after one, a pull goes no further.
bool isConnError(const Error& e);

class Puller {
 public:
  // Takes and at once releases the lock (the hang watchdog's probe).
  void probe() const { std::lock_guard lk(mu_); }
  // changed is the engine's change signal; it must not block.
  Puller(PullSettings settings, ProtoSettings proto, Dur sameTime, const Clock& clock, FolderTable& folders,
         LinkRegistry& links, PeerTable& peers, TimerService& timers, std::function<void()> changed);
  ~Puller();
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  // Queues pulls of the folders whose advertised generation moved.
  void evalPeer(const std::string& peer);
  void evalAll();
  // The peer's generation of a folder that this device last pulled (0 for none).
  int64_t syncedGen(const std::string& peer, const std::string& folder) const;

  // A new link to the peer: its back-off starts over.
  void linked(const std::string& peer);
  // A folder added again starts from nothing with every peer.
  void forgetFolder(const std::string& folder);
  // Forgets what is kept of devices no longer listed.
  void keepOnly(const std::function<bool(const std::string& peer)>& listed);

  // No job or retry starts from now on; join waits for the running workers.
  void halt();
  void join();

 private:
  struct Job {
    std::string peer;
    std::string folder;
    int64_t gen = 0;
  };
  struct Backoff {
    std::map<std::string, int64_t> synced;  // folder ID to the generation last pulled; memory only
    int fails = 0;                          // failed pulls in a row
    Mono failUntil{};                       // no pull starts before this
    uint64_t retry = 0;                     // the pending retry timer, 0 for none
    Mono retryAt{};                         // when it fires
  };

  void enqueue(const Job& j);
  void worker(const std::string& key);
  void syncWith(const Job& j);
  Status pull(FolderState& f, LinkInfo& l, const std::string& name);
  void setStatus(const std::string& folderId, const std::string& text);

  const PullSettings set_;
  const ProtoSettings proto_;
  const Dur sameTime_;
  const Clock& clock_;
  FolderTable& folders_;
  LinkRegistry& links_;
  PeerTable& peers_;
  TimerService& timers_;
  const std::function<void()> changed_;

  mutable std::mutex mu_;  // guards pending_, running_, back_
  std::map<std::string, Job> pending_;
  std::map<std::string, bool> running_;
  std::map<std::string, Backoff> back_;
  std::atomic<bool> halted_{false};
  TaskGroup workers_;  // one per peer and folder with work
  // Flushes groups of received files while their pulls take the next ones.
  Executor flusher_{"flush", 2};
  // Frees the versions that placed files replaced, several at a time: each
  // can wait on the disk, and a pull need not.
  Executor retirer_{"retire", 4};
  // Writes small received files while their pulls take the next ones.
  Executor writer_{"write", 4};
};

}  // namespace tdx
