// Pulling a peer's changes: jobs, workers and back-off; one pull is a Pull.
#include "core/sync/puller.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/kit/log.h"
#include "core/sync/pull.h"

namespace tdx {

namespace {

// A duration with unit letters, as "10s" or "2m40s".
std::string durText(Dur d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  int64_t s = ms / 1000;
  std::string out;
  // Truncated to whole milliseconds: 160 s gives "2m40s", 3600 s gives "1h0m", 1500 ms gives
  // "1.500s". Whole seconds are left out when they are 0, except below a minute, so a zero
  // duration still reads "0s".
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  if (ms % 1000)
    out += fmt::format("{}.{:03}s", s % 60, ms % 1000);
  else if (s % 60 || s < 60)
    out += std::to_string(s % 60) + "s";
  return out;
}

}  // namespace

bool isConnError(const Error& e) {
  return e.is(Kind::Timeout) || e.is(Kind::Closed) || e.is(Kind::Connection) || e.is(Kind::Transfer);
}

Puller::Puller(PullSettings settings, ProtoSettings proto, Dur sameTime, const Clock& clock, FolderTable& folders,
               LinkRegistry& links, PeerTable& peers, TimerService& timers, std::function<void()> changed)
    : set_(settings),
      proto_(proto),
      sameTime_(sameTime),
      clock_(clock),
      folders_(folders),
      links_(links),
      peers_(peers),
      timers_(timers),
      changed_(std::move(changed)) {}

Puller::~Puller() {
  // Halting first keeps a worker that ends its pull from taking another job. The join must come
  // before the members go: the executors are declared after workers_, so they are destroyed first,
  // while a running pull still uses them.
  halt();
  join();
}

void Puller::halt() { halted_ = true; }

void Puller::join() { workers_.joinAll(); }

// --- scheduling ---------------------------------------------------------------

void Puller::evalAll() {
  for (const auto& [id, st] : peers_.states()) evalPeer(id);
}

int64_t Puller::syncedGen(const std::string& peer, const std::string& folder) const {
  std::lock_guard lk(mu_);
  auto p = back_.find(peer);
  if (p == back_.end()) return 0;
  auto s = p->second.synced.find(folder);
  return s == p->second.synced.end() ? 0 : s->second;
}

// Files no job itself: the next evalPeer finds the back-off over and queues what is due. A retry
// timer already armed is left to fire.
void Puller::linked(const std::string& peer) {
  std::lock_guard lk(mu_);
  Backoff& b = back_[peer];
  b.fails = 0;
  b.failUntil = Mono{};
}

void Puller::forgetFolder(const std::string& folder) {
  std::lock_guard lk(mu_);
  // Only the generation goes; a back-off running against the peer still holds.
  for (auto& [peer, b] : back_) b.synced.erase(folder);
}

void Puller::keepOnly(const std::function<bool(const std::string&)>& listed) {
  std::lock_guard lk(mu_);
  std::erase_if(back_, [&](const auto& p) { return !listed(p.first); });
}

void Puller::evalPeer(const std::string& peer) {
  if (halted_) return;
  auto st = peers_.state(peer);
  if (!st || !links_.has(peer)) return;
  // Which advertised folders this device syncs, read before mu_ is taken.
  std::vector<const FolderInfo*> mine;
  // The pointers in mine lead into st, which has to stay alive until the jobs have copied what
  // they need.
  for (const FolderInfo& fi : st->folders)
    if (folders_.has(fi.id)) mine.push_back(&fi);
  std::vector<Job> jobs;
  {
    std::lock_guard lk(mu_);
    Backoff& b = back_[peer];
    if (b.failUntil > clock_.mono()) {
      // A timer left from before a new link reset the back-off would fire
      // too late: a sooner one replaces it (the old one then finds nothing).
      Mono due = b.failUntil + set_.retrySlack;
      // An armed timer that fires before due is kept: it clears retry, and the evalPeer it then
      // makes arms a new one for the rest of the wait.
      if (b.retry == 0 || b.retryAt > due) {
        // The callback needs its own timer's ID, known only once after returns. Both the write and
        // the callback's read of it happen under mu_, so even a timer that fires at once sees the
        // final value.
        auto id = std::make_shared<uint64_t>(0);
        *id = timers_.after(due - clock_.mono(), [this, peer, id] {
          {
            std::lock_guard lk2(mu_);
            if (auto p = back_.find(peer); p != back_.end() && p->second.retry == *id) p->second.retry = 0;
          }
          evalPeer(peer);
        });
        b.retry = *id;
        b.retryAt = due;
      }
      return;
    }
    for (const FolderInfo* fi : mine) {
      auto s = b.synced.find(fi->id);
      int64_t have = s == b.synced.end() ? 0 : s->second;
      // Any difference counts, a lower generation too. A folder never pulled counts as 0, so one
      // advertised at generation 0 queues nothing.
      if (fi->gen != have) jobs.push_back({peer, fi->id, fi->gen});
    }
  }
  // Outside the block above because enqueue takes mu_ itself, and the mutex is not recursive.
  for (const Job& j : jobs) enqueue(j);
}

void Puller::enqueue(const Job& j) {
  if (halted_) return;
  std::string key = j.peer + "|" + j.folder;
  {
    std::lock_guard lk(mu_);
    // One waiting job per peer and folder: a newer one replaces it, so a burst of advertised
    // generations costs a single further pull.
    pending_[key] = j;
    if (running_[key]) return;
    running_[key] = true;
  }
  workers_.spawn("sync", [this, key] { worker(key); });
}

void Puller::worker(const std::string& key) {
  for (;;) {
    Job j;
    {
      std::lock_guard lk(mu_);
      auto it = pending_.find(key);
      // Finding no job and clearing running_ happen under one lock. An enqueue therefore either
      // files its job before this check, and it is taken here, or finds no worker and spawns one.
      if (it == pending_.end() || halted_) {
        pending_.erase(key);
        running_.erase(key);
        return;
      }
      j = std::move(it->second);
      pending_.erase(it);
    }
    syncWith(j);
  }
}

void Puller::syncWith(const Job& j) {
  const std::string& peer = j.peer;
  auto f = folders_.get(j.folder);
  auto l = links_.get(peer);
  if (!f || !l || !peers_.isDevice(peer)) return;
  bool waiting;
  {
    std::lock_guard lk(mu_);
    // A job filed while a pull was failing waits for the back-off like any other.
    waiting = back_[peer].failUntil > clock_.mono();
  }
  if (waiting) {
    // The job is dropped, not lost: its generation is still unrecorded, so the evaluation after
    // the back-off files it again.
    evalPeer(peer);  // starts the retry timer
    return;
  }
  std::string name = peers_.name(peer);
  auto r = pull(*f, *l, name);
  if (!r) {
    Dur wait{};
    {
      std::lock_guard lk(mu_);
      if (auto b = back_.find(peer); b != back_.end()) {
        ++b->second.fails;
        // With the default settings the first failure waits 5 s * 2 = 10 s, the second 20 s, and
        // from the fifth on 5 s * 32 = 160 s.
        wait = set_.backoffUnit * (int64_t(1) << std::min(b->second.fails, set_.backoffMaxShift));
        b->second.failUntil = clock_.mono() + wait;
      }
    }
    // Only while the folder is still synced: a removed folder keeps no status.
    folders_.setStatus(j.folder, "Problem syncing with " + name + ": " + r.error().text(), true);
    // Logged once the retry is armed, so the line means it is.
    std::string failed = fmt::format("[{}] sync with {} failed: {} (retry in {})", f->folder().label, name,
                                     r.error().text(), durText(wait));
    evalPeer(peer);
    logLine("{}", failed);
  } else {
    {
      std::lock_guard lk(mu_);
      if (auto b = back_.find(peer); b != back_.end()) {
        b->second.fails = 0;
        // Records the generation the job was filed with, not the peer's current one: if that moved
        // during the pull, the two differ and the next evaluation queues another.
        b->second.synced[j.folder] = j.gen;
      }
    }
    folders_.setStatus(j.folder, "");
  }
  changed_();
}

void Puller::setStatus(const std::string& folderId, const std::string& text) {
  folders_.setStatus(folderId, text);
  changed_();
}

// --- the pull -----------------------------------------------------------------

Status Puller::pull(FolderState& f, LinkInfo& l, const std::string& name) {
  PullParts parts{set_,    proto_,   sameTime_, clock_,  peers_, links_, flusher_, retirer_, writer_,
                  [this](const std::string& id, const std::string& text) { setStatus(id, text); }};
  // The Pull is a temporary, so its destructor has waited for its flushes, writes and retiring
  // before the worker goes on.
  return Pull(std::move(parts), f, l, name).run();
}

}  // namespace tdx
