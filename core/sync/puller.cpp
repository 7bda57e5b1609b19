// Pulling a peer's changes: jobs, workers, back-off and the pull itself.
#include "core/sync/puller.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

#include "core/folder/casefold.h"
#include "core/kit/context.h"
#include "core/kit/heap.h"
#include "core/kit/log.h"

namespace tdx {

namespace {

// How many failed paths the pull's summary line names.
constexpr int kFailuresNamed = 3;
// Paths of a peer's index judged under one take of the folder's lock.
constexpr size_t kJudgeBatch = 4096;
// A group of received files holds each of its directories open until it is
// placed; it closes at this many, so a pull never holds many descriptors.
constexpr int kGroupDirs = 32;
// Placed files are let go of (their replaced versions freed) in chunks of
// this many on the retirer; a pull keeps at most this many groups' worth
// under way, so that a slow disk holds it back rather than piling them up.
constexpr size_t kRetireChunk = 64;
constexpr size_t kRetiringGroups = 3;
// Files too small to be written behind their arrival are read into memory
// and written on the writer, so that creating and writing them runs beside
// the next arrivals; at most this many of their bytes wait to be written.
constexpr int64_t kWritingBytes = int64_t(16) << 20;

// A small received file being written on the writer: its group is flushed,
// and its arrival placed or let go of, only once that is done.
struct PendingWrite {
  Status written;
  Signal done;
};
using PendingWrites = std::vector<std::shared_ptr<PendingWrite>>;  // null for one written on arrival

void waitAll(const PendingWrites& ws) {
  for (auto& w : ws)
    if (w) w->done.wait();
}

// Hands small files' writes to the writer a few to a job (a job each would
// wake a thread per file), with at most kWritingBytes of them waiting.
class SmallWrites {
 public:
  explicit SmallWrites(Executor& writer) : writer_(writer) {}
  ~SmallWrites() {
    send();
    for (auto& [w, bytes] : sent_) w->done.wait();
  }
  SmallWrites(const SmallWrites&) = delete;
  SmallWrites& operator=(const SmallWrites&) = delete;

  std::shared_ptr<PendingWrite> add(std::function<Status()> write, int64_t bytes) {
    auto w = std::make_shared<PendingWrite>();
    gathered_.push_back({w, std::move(write)});
    bytes_ += bytes;
    sent_.emplace_back(w, bytes);
    if (gathered_.size() >= kWritesPerJob) send();
    for (; !sent_.empty() && (sent_.front().first->done.closed() || bytes_ > kWritingBytes); sent_.pop_front()) {
      send();
      sent_.front().first->done.wait();
      bytes_ -= sent_.front().second;
    }
    return w;
  }
  // What was gathered goes to the writer: before anyone waits for it.
  void send() {
    if (gathered_.empty()) return;
    auto job = [some = std::move(gathered_)] {
      for (auto& [w, write] : some) {
        w->written = write();
        w->done.close();
      }
    };
    gathered_.clear();
    if (!writer_.post(job)) job();
  }

 private:
  static constexpr size_t kWritesPerJob = 16;
  Executor& writer_;
  std::vector<std::pair<std::shared_ptr<PendingWrite>, std::function<Status()>>> gathered_;
  std::deque<std::pair<std::shared_ptr<PendingWrite>, int64_t>> sent_;  // in order, until known done
  int64_t bytes_ = 0;
};

// A duration with unit letters, as "10s" or "2m40s".
std::string durText(Dur d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  int64_t s = ms / 1000;
  std::string out;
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

void Puller::linked(const std::string& peer) {
  std::lock_guard lk(mu_);
  Backoff& b = back_[peer];
  b.fails = 0;
  b.failUntil = Mono{};
}

void Puller::forgetFolder(const std::string& folder) {
  std::lock_guard lk(mu_);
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
  for (const FolderInfo& fi : st->Folders)
    if (folders_.has(fi.ID)) mine.push_back(&fi);
  std::vector<Job> jobs;
  {
    std::lock_guard lk(mu_);
    Backoff& b = back_[peer];
    if (b.failUntil > clock_.mono()) {
      // A timer left from before a new link reset the back-off would fire
      // too late: a sooner one replaces it (the old one then finds nothing).
      Mono due = b.failUntil + set_.retrySlack;
      if (b.retry == 0 || b.retryAt > due) {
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
      auto s = b.synced.find(fi->ID);
      int64_t have = s == b.synced.end() ? 0 : s->second;
      if (fi->Gen != have) jobs.push_back({peer, fi->ID, fi->Gen});
    }
  }
  for (const Job& j : jobs) enqueue(j);
}

void Puller::enqueue(const Job& j) {
  if (halted_) return;
  std::string key = j.peer + "|" + j.folder;
  {
    std::lock_guard lk(mu_);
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
        wait = set_.backoffUnit * (int64_t(1) << std::min(b->second.fails, set_.backoffMaxShift));
        b->second.failUntil = clock_.mono() + wait;
      }
    }
    // Only while the folder is still synced: a removed folder keeps no status.
    folders_.setStatus(j.folder, "Problem syncing with " + name + ": " + r.error().text(), true);
    // Logged once the retry is armed, so the line means it is.
    std::string failed = fmt::format("[{}] sync with {} failed: {} (retry in {})", f->label(), name,
                                     r.error().text(), durText(wait));
    evalPeer(peer);
    logLine("{}", failed);
  } else {
    {
      std::lock_guard lk(mu_);
      if (auto b = back_.find(peer); b != back_.end()) {
        b->second.fails = 0;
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
  // The first scan decides what this device has; until then every local file
  // would look absent.
  // Real-time slices: this is a wake-up poll, not a time rule.
  while (!f.scanned().closed() && !f.stopSignal().closed()) f.scanned().waitFor(50ms);
  if (f.stopSignal().closed()) return fail(errUnsynced());

  auto opened = l.link->Open(Context().withTimeout(set_.syncOpen));
  if (!opened) return fail(opened.error());
  auto s = newSession(std::move(*opened), l.peer, proto_, clock_);
  // Only the account's devices make versions; any other name a peer sends
  // as an origin is dropped rather than kept for good.
  s->checkOrigins([this](std::string_view id) { return peers_.isOrigin(id); });
  struct Closer {  // a large index leaves much freed memory in this thread's arena
    Session& s;
    ~Closer() { s.close(), s.lastIndexBytes() >= kLargeFree ? returnFreedMemory() : void(); }
  } closer{*s};

  s->conn().setWriteDeadline(clock_.deadlineAfter(set_.syncHello));
  if (auto w = writeMsg(s->w, openMsg(kKindSync)); !w) return w;
  // The peer's index is judged as it arrives, a batch of paths at a time
  // against this device's entries, and only what this device wants of it is
  // kept: a folder of a million files costs the changes, not a second index.
  const int64_t aheadLimit = unixNanos(clock_.now() + std::chrono::hours(1));
  const Dur sameTime = sameTime_;
  int ahead = 0;
  std::map<std::string, Entry> remote;  // the changes wanted
  std::vector<std::string> rels;
  std::vector<Entry> ents;
  std::vector<std::pair<std::string, int64_t>> adopt;
  auto judge = [&] {
    f.lookup(rels, ents, [&](size_t i, const Entry* le, bool awayWanted) {
      const Entry& re = ents[i];
      const Entry none{};
      if (wants(le ? *le : none, re, le != nullptr, sameTime)) {
        remote.insert_or_assign(std::move(rels[i]), re);
        return;
      }
      if (le && !le->deleted && !re.deleted && le->base < re.base && le->size == re.size &&
          closeTimes(le->mtime, re.mtime, sameTime))
        adopt.emplace_back(rels[i], re.base);
      // A file kept away that must be here now (pinned, or the folder keeps
      // every file again) comes in the version both sides already index.
      if (awayWanted) remote.insert_or_assign(std::move(rels[i]), re);
    });
    rels.clear();
    ents.clear();
    for (auto& [rel, base] : adopt) f.adoptBase(rel, base);
    adopt.clear();
  };
  auto got = s->readIndex(f.id(), [&](std::string&& rel, Entry&& re) {
    if (re.mtime > aheadLimit) ++ahead;
    rels.push_back(std::move(rel));
    ents.push_back(re);
    if (rels.size() >= kJudgeBatch) judge();
  });
  if (!got) return got;
  judge();
  if (ahead > 0)
    logLine("[{}] {} entries from {} are dated over an hour ahead; its clock may be wrong", f.label(), ahead, name);

  // A deleted file whose name comes back in another case goes first, to
  // make room. Only the names of deleted files are lower-cased and kept, so
  // a large first pull (all new files) holds no second copy of its paths.
  std::set<std::string> comesBack;
  {
    std::set<std::string> gone;
    for (const auto& [rel, re] : remote)
      if (re.deleted && !re.dir) gone.insert(lowerText(rel));
    if (!gone.empty())
      for (const auto& [rel, re] : remote)
        if (!re.deleted)
          if (auto it = gone.find(lowerText(rel)); it != gone.end()) comesBack.insert(gone.extract(it));
  }
  // The changes in the order they are applied, pointing into remote.
  struct Change {
    int cls;
    const std::string* rel;
    const Entry* e;
  };
  auto cls = [&](const std::string& rel, const Entry& e) {
    if (e.deleted && !e.dir) return comesBack.contains(lowerText(rel)) ? 0 : 1;
    if (e.deleted && e.dir) return 2;
    return 1;
  };
  auto depth = [](const std::string& rel) { return std::ranges::count(rel, '/'); };
  std::vector<Change> order;
  order.reserve(remote.size());
  for (const auto& [rel, re] : remote) order.push_back({cls(rel, re), &rel, &re});
  std::sort(order.begin(), order.end(), [&](const Change& a, const Change& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.cls == 2 && depth(*a.rel) != depth(*b.rel)) return depth(*a.rel) > depth(*b.rel);
    return *a.rel < *b.rel;
  });

  // A live file of this device that stays where the peer has a directory
  // (neither side wants the other's version) cannot receive the directory's
  // contents; fetching them would only break the stream for every later change.
  auto blockedBy = [&](const std::string& rel) -> std::string {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      std::string up = rel.substr(0, slash);
      if (remote.contains(up)) continue;
      auto le = f.entry(up);
      if (le && !le->deleted && !le->dir) return up;
    }
    return {};
  };

  if (order.empty()) {
    f.save();
    return {};
  }

  std::optional<Error> first;
  // A folder that refuses many files would write each of them on every
  // retry: the pull logs one line for them all.
  std::vector<std::string> failed;
  int failures = 0;
  std::vector<char> dropped;  // the bytes of files refused here
  int done = 0;
  bool stop = false;      // a connection error or one that stops the pull
  bool discard = false;   // the folder cannot take anything more
  auto note = [&](const std::string& rel, const Status& r) {
    if (r) {
      ++done;
      return;
    }
    if (++failures <= kFailuresNamed) failed.push_back(rel + ": " + r.error().text());
    if (!first) first = Error::wrap(rel, r.error());
    if (stopsPull(r.error())) discard = true;
    if (isConnError(r.error()) || stopsPull(r.error())) stop = true;
  };

  // Received files wait for their group's flush; a group is flushed on the
  // flusher while the next one arrives, then its files are placed in the
  // order they came. Placing later than the order says touches no other
  // change: no two changes share a path, and a file's directories were made
  // when its bytes came.
  struct Group {
    std::vector<FolderState::Arrival> files;
    PendingWrites writes;  // one per file
    Status flushed;
    Signal ready;
  };
  std::vector<FolderState::Arrival> open;
  PendingWrites openWrites;
  // Declared after the arrivals: no way out leaves a write running into
  // arrivals that are going.
  SmallWrites writes(writer_);
  int64_t openBytes = 0;
  int openDirs = 0;  // directories held open for it
  Mono openSince{};
  std::shared_ptr<Group> flushing;
  std::deque<std::vector<std::shared_ptr<Signal>>> retiring;  // a group's chunks each
  auto retireSome = [&](size_t keep) {
    for (; retiring.size() > keep; retiring.pop_front())
      for (auto& done : retiring.front()) done->wait();
  };
  auto retire = [&](std::vector<FolderState::Arrival>& files) {
    retireSome(kRetiringGroups - 1);
    std::vector<std::shared_ptr<Signal>> chunks;
    for (size_t i = 0; i < files.size(); i += kRetireChunk) {
      auto chunk = std::make_shared<std::vector<FolderState::Arrival>>();
      for (size_t k = i; k < std::min(files.size(), i + kRetireChunk); ++k) chunk->push_back(std::move(files[k]));
      auto done = std::make_shared<Signal>();
      auto job = [chunk, done] {
        chunk->clear();
        done->close();
      };
      if (!retirer_.post(job)) job();
      chunks.push_back(std::move(done));
    }
    files.clear();
    retiring.push_back(std::move(chunks));
  };
  // What was applied is made durable as the pull goes, not only at its end.
  int sinceSave = 0;
  Mono lastSave = clock_.mono();
  bool saveDue = false;
  auto save = [&] {
    f.save();
    saveDue = false;
    sinceSave = 0;
    lastSave = clock_.mono();
  };
  auto placeFlushing = [&] {
    if (!flushing) return;
    flushing->ready.wait();
    // The flush just done also made durable the names of every file placed
    // before it: a save now need not flush them again.
    if (saveDue) save();
    for (size_t i = 0; i < flushing->files.size(); ++i) {
      auto& a = flushing->files[i];
      const auto& w = flushing->writes[i];
      if (!discard) note(a.rel(), w && !w->written ? w->written : f.place(a, flushing->flushed));
    }
    retire(flushing->files);  // what was not placed is removed with it
    flushing.reset();
  };
  auto closeGroup = [&] {
    placeFlushing();
    writes.send();
    if (open.empty() || discard) {
      waitAll(openWrites);
      openWrites.clear();
      open.clear();
      return;
    }
    auto g = std::make_shared<Group>();
    g->files = std::move(open);
    g->writes = std::move(openWrites);
    open.clear();
    openWrites.clear();
    openBytes = 0;
    openDirs = 0;
    auto job = [g, &f] {
      waitAll(g->writes);
      std::vector<FolderState::Arrival*> group;
      for (size_t i = 0; i < g->files.size(); ++i)
        if (!g->writes[i] || g->writes[i]->written) group.push_back(&g->files[i]);
      g->flushed = f.flushArrivals(group);
      g->ready.close();
    };
    if (!flusher_.post(job)) job();
    flushing = std::move(g);
  };
  auto placeAll = [&] {
    closeGroup();
    placeFlushing();
  };
  // Every way out waits for the flush under way: it uses this folder.
  struct Settle {
    std::shared_ptr<Group>& g;
    ~Settle() {
      if (g) g->ready.wait();
    }
  } settle{flushing};
  struct Retired {
    std::function<void(size_t)> wait;
    ~Retired() { wait(0); }
  } retired{retireSome};

  const int n = int(order.size());
  // Files are asked for ahead of their turn, so that small files do not each
  // wait a round trip; the answers are taken in order as their turn comes.
  // Files this device keeps away are only recorded; decided once, so that
  // every file asked for is also taken.
  std::vector<char> skip(n);
  for (int i = 0; i < n; ++i) {
    const Entry& re = *order[i].e;
    skip[i] = !re.deleted && !re.dir && f.skipDownload(*order[i].rel);
  }
  auto fetched = [&](int i) {
    const Entry& re = *order[i].e;
    return !re.deleted && !re.dir && !skip[i] && blockedBy(*order[i].rel).empty();
  };
  int asked = 0;  // changes up to here have been asked for when they are files
  Status askErr;
  auto askAhead = [&](int upTo) {
    for (; asked < std::min(upTo, n) && askErr; ++asked)
      if (fetched(asked)) askErr = s->askFile(f.id(), *order[asked].rel);
  };
  for (int i = 0; i < n && !stop; ++i) {
    const std::string& rel = *order[i].rel;
    const Entry& re = *order[i].e;
    setStatus(f.id(), fmt::format("Syncing with {} ({} of {})", name, i + 1, n));
    if (++sinceSave >= set_.recordFiles || clock_.mono() - lastSave >= set_.recordEvery) {
      // With a group's flush under way, the save waits for it (see placeFlushing).
      if (flushing)
        saveDue = true;
      else
        save();
    }
    // A directory goes only once what arrived before it is in place.
    if (re.deleted && re.dir) placeAll();
    if (stop) break;
    Status r;
    if (std::string up = re.deleted ? std::string() : blockedBy(rel); !up.empty()) {
      r = fail(up + " is a file on this device");
    } else if (re.deleted) {
      r = f.applyDelete(rel, re);
    } else if (re.dir) {
      r = f.applyDir(rel, re);
    } else if (skip[i]) {
      r = f.recordAway(rel, re);
    } else if (askAhead(i + set_.pullAhead), !askErr) {
      r = askErr;
    } else {
      r = s->takeFile([&](const Entry& hdr, Reader& body) -> Status {
        Entry e = re;
        e.size = hdr.size;
        e.mtime = hdr.mtime;
        ByteSource src = [&body](void* buf, size_t len) { return body.read(buf, len); };
        const FolderState::Arrival* previous = open.empty() ? nullptr : &open.back();
        std::shared_ptr<PendingWrite> w;
        Result<FolderState::Arrival> got;
        if (!f.isSource() && hdr.size < kWriteBehindFrom) {
          got = f.prepareArrival(rel, e, previous);
          if (got) {
            auto bytes = std::make_shared<std::string>(size_t(hdr.size), '\0');
            if (auto r = readFull(body, bytes->data(), bytes->size()); !r) return r;
            w = writes.add(
                [&f, at = got->spot(), bytes] {
                  size_t off = 0;
                  ByteSource mem = [&](void* buf, size_t len) -> Result<size_t> {
                    size_t n = std::min(len, bytes->size() - off);
                    std::memcpy(buf, bytes->data() + off, n);
                    off += n;
                    return n;
                  };
                  return f.writeArrival(at, mem);
                },
                hdr.size);
          }
        } else {
          got = f.receiveBytes(rel, src, e, previous);
        }
        if (got) {
          if (open.empty()) openSince = clock_.mono();
          openBytes += got->size();
          openDirs += open.empty() || !got->sameDir(open.back());
          open.push_back(std::move(*got));
          openWrites.push_back(std::move(w));
          return {};
        }
        // Refused by something on this device (a link or a case clash in the
        // way) before its bytes were read: they are read and dropped, so the
        // stream stays usable and the changes after this one still arrive.
        if (!isConnError(got.error()) && !stopsPull(got.error())) {
          dropped.resize(64 << 10);
          for (;;) {
            auto k = body.read(dropped.data(), dropped.size());
            if (!k || *k == 0) break;
          }
        }
        return fail(got.error());
      });
      if (r) {
        if (int(open.size()) >= set_.flushFiles || openBytes >= set_.flushBytes || openDirs >= kGroupDirs ||
            clock_.mono() - openSince >= set_.flushAfter)
          closeGroup();
        continue;  // counted once placed
      }
    }
    note(rel, r);
  }
  // Files that arrived whole are placed even after a broken connection.
  placeAll();
  if (failures > 0) {
    std::string more = failures > kFailuresNamed ? fmt::format("; and {} more", failures - kFailuresNamed) : "";
    logLine("[{}] {} of {} changes from {} not applied: {}{}", f.label(), failures, n, name, fmt::join(failed, "; "),
            more);
  }
  setStatus(f.id(), "");
  f.save();
  if (done > 0) links_.kickAll();
  if (first) return fail(*first);
  return {};
}

}  // namespace tdx
