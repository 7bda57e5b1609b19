// One pull of a folder from a peer: the index judged, the work ordered, the
// changes received and the arrival pipeline.
#include "core/sync/pull.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "core/folder/casefold.h"
#include "core/kit/context.h"
#include "core/kit/heap.h"
#include "core/kit/log.h"
#include "core/sync/puller.h"
#include "core/folder/arrivals.h"
#include "core/folder/folder_files.h"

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

}  // namespace

// A small received file being written on the writer: its group is flushed,
// and its arrival placed or let go of, only once that is done.
struct PendingWrite {
  Status written;
  Signal done;
};

namespace {

void waitAll(const std::vector<std::shared_ptr<PendingWrite>>& ws) {
  for (auto& w : ws)
    if (w) w->done.wait();
}

}  // namespace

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

Pull::Pull(PullParts parts, FolderState& folder, LinkInfo& link, std::string name)
    : parts_(std::move(parts)),
      f_(folder),
      link_(link),
      name_(std::move(name)),
      writes_(std::make_unique<SmallWrites>(parts_.writer)) {}

Pull::~Pull() {
  // The flush under way and the retiring use this folder.
  if (flushing_) flushing_->ready.wait();
  retireSome(0);
  writes_.reset();  // before the arrivals it writes into
  open_.clear();
  flushing_.reset();
  if (!s_) return;
  s_->close();
  // A large index leaves much freed memory in this thread's arena.
  if (s_->lastIndexBytes() >= kLargeFree) {
    s_.reset();
    order_.clear();
    remote_.clear();
    returnFreedMemory();
  }
}

Status Pull::run() {
  if (auto r = open(); !r) return r;
  if (auto r = judgeIndex(); !r) return r;
  orderWork();
  if (order_.empty()) {
    f_.save();
    return {};
  }
  receive();
  return finish();
}

// --- the index ----------------------------------------------------------------

Status Pull::open() {
  // The first scan decides what this device has; until then every local file
  // would look absent.
  // Real-time slices: this is a wake-up poll, not a time rule.
  while (!f_.scanned().closed() && !f_.stopSignal().closed()) f_.scanned().waitFor(50ms);
  if (f_.stopSignal().closed()) return fail(errUnsynced());

  auto opened = link_.link->Open(Context().withTimeout(parts_.set.syncOpen));
  if (!opened) return fail(opened.error());
  s_ = newSession(std::move(*opened), link_.peer, parts_.proto, parts_.clock);
  // Only the account's devices make versions; any other name a peer sends
  // as an origin is dropped rather than kept for good.
  s_->checkOrigins([&peers = parts_.peers](std::string_view id) { return peers.isOrigin(id); });
  s_->conn().setWriteDeadline(parts_.clock.deadlineAfter(parts_.set.syncHello));
  return writeMsg(s_->w, openMsg(StreamKind::Sync));
}

// The peer's index is judged as it arrives, a batch of paths at a time
// against this device's entries, and only what this device wants of it is
// kept: a folder of a million files costs the changes, not a second index.
Status Pull::judgeIndex() {
  aheadLimit_ = unixNanos(parts_.clock.now() + std::chrono::hours(1));
  auto got = s_->readIndex(f_.folder().id, [&](std::string&& rel, Entry&& re) {
    if (re.mtime > aheadLimit_) ++ahead_;
    rels_.push_back(std::move(rel));
    ents_.push_back(re);
    if (rels_.size() >= kJudgeBatch) judgeBatch();
  });
  if (!got) return got;
  judgeBatch();
  if (ahead_ > 0)
    logLine("[{}] {} entries from {} are dated over an hour ahead; its clock may be wrong", f_.folder().label, ahead_,
            name_);
  return {};
}

void Pull::judgeBatch() {
  std::vector<std::pair<std::string, int64_t>> adopt;
  const Dur sameTime = parts_.sameTime;
  f_.lookup(rels_, ents_, [&](size_t i, const Entry* le, bool awayWanted) {
    const Entry& re = ents_[i];
    const Entry none{};
    if (wants(le ? *le : none, re, le != nullptr, sameTime)) {
      remote_.insert_or_assign(std::move(rels_[i]), re);
      return;
    }
    if (le && !le->deleted && !re.deleted && le->base < re.base && le->size == re.size &&
        closeTimes(le->mtime, re.mtime, sameTime))
      adopt.emplace_back(rels_[i], re.base);
    // A file kept away that must be here now (pinned, or the folder keeps
    // every file again) comes in the version both sides already index.
    if (awayWanted) remote_.insert_or_assign(std::move(rels_[i]), re);
  });
  rels_.clear();
  ents_.clear();
  for (auto& [rel, base] : adopt) f_.adoptBase(rel, base);
}

// --- the order of the work ----------------------------------------------------

void Pull::orderWork() {
  // A deleted file whose name comes back in another case goes first, to
  // make room. Only the names of deleted files are lower-cased and kept, so
  // a large first pull (all new files) holds no second copy of its paths.
  {
    std::set<std::string> gone;
    for (const auto& [rel, re] : remote_)
      if (re.deleted && !re.dir) gone.insert(lowerText(rel));
    if (!gone.empty())
      for (const auto& [rel, re] : remote_)
        if (!re.deleted)
          if (auto it = gone.find(lowerText(rel)); it != gone.end()) comesBack_.insert(gone.extract(it));
  }
  auto cls = [&](const std::string& rel, const Entry& e) {
    if (e.deleted && !e.dir) return comesBack_.contains(lowerText(rel)) ? 0 : 1;
    if (e.deleted && e.dir) return 2;
    return 1;
  };
  auto depth = [](const std::string& rel) { return std::ranges::count(rel, '/'); };
  order_.reserve(remote_.size());
  for (const auto& [rel, re] : remote_) order_.push_back({cls(rel, re), &rel, &re});
  std::sort(order_.begin(), order_.end(), [&](const Change& a, const Change& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.cls == 2 && depth(*a.rel) != depth(*b.rel)) return depth(*a.rel) > depth(*b.rel);
    return *a.rel < *b.rel;
  });
  // Files this device keeps away are only recorded; decided once, so that
  // every file asked for is also taken.
  skip_.resize(order_.size());
  for (size_t i = 0; i < order_.size(); ++i) {
    const Entry& re = *order_[i].e;
    skip_[i] = re.liveFile() && f_.files().skipDownload(*order_[i].rel);
  }
}

// A live file of this device that stays where the peer has a directory
// (neither side wants the other's version) cannot receive the directory's
// contents; fetching them would only break the stream for every later change.
std::string Pull::blockedBy(const std::string& rel) const {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string up = rel.substr(0, slash);
    if (remote_.contains(up)) continue;
    auto le = f_.entry(up);
    if (le && !le->deleted && !le->dir) return up;
  }
  return {};
}

bool Pull::fetched(int i) const {
  const Entry& re = *order_[i].e;
  return re.liveFile() && !skip_[i] && blockedBy(*order_[i].rel).empty();
}

// Files are asked for ahead of their turn, so that small files do not each
// wait a round trip; the answers are taken in order as their turn comes.
void Pull::askAhead(int upTo) {
  for (; asked_ < std::min(upTo, int(order_.size())) && askErr_; ++asked_)
    if (fetched(asked_)) askErr_ = s_->askFile(f_.folder().id, *order_[asked_].rel);
}

// --- receiving ----------------------------------------------------------------

void Pull::receive() {
  lastSave_ = parts_.clock.mono();
  const int n = int(order_.size());
  for (int i = 0; i < n && !stop_; ++i) {
    parts_.status(f_.folder().id, fmt::format("Syncing with {} ({} of {})", name_, i + 1, n));
    saveAsDue();
    const Entry& re = *order_[i].e;
    // A directory goes only once what arrived before it is in place.
    if (re.deleted && re.dir) placeAll();
    if (stop_) break;
    bool took = false;
    Status r = applyOne(i, took);
    if (took && r) {
      closeGroupIfFull();
      continue;  // counted once placed
    }
    note(*order_[i].rel, r);
  }
  // Files that arrived whole are placed even after a broken connection.
  placeAll();
}

Status Pull::applyOne(int i, bool& took) {
  const std::string& rel = *order_[i].rel;
  const Entry& re = *order_[i].e;
  if (std::string up = re.deleted ? std::string() : blockedBy(rel); !up.empty())
    return fail(up + " is a file on this device");
  if (re.deleted) return f_.arrivals().applyDelete(rel, re);
  if (re.dir) return f_.arrivals().applyDir(rel, re);
  if (skip_[i]) return f_.files().recordAway(rel, re);
  askAhead(i + parts_.set.pullAhead);
  if (!askErr_) return askErr_;
  took = true;
  return takeFile(i);
}

Status Pull::takeFile(int i) {
  const std::string& rel = *order_[i].rel;
  const Entry& re = *order_[i].e;
  return s_->takeFile([&](const Entry& hdr, Reader& body) -> Status {
    Entry e = re;
    e.size = hdr.size;
    e.mtime = hdr.mtime;
    ByteSource src = [&body](void* buf, size_t len) { return body.read(buf, len); };
    const Arrival* previous = open_.empty() ? nullptr : &open_.back();
    std::shared_ptr<PendingWrite> w;
    Result<Arrival> got;
    if (!f_.isSource() && hdr.size < kWriteBehindFrom) {
      got = f_.arrivals().prepare(rel, e, previous);
      if (got) {
        auto bytes = std::make_shared<std::string>(size_t(hdr.size), '\0');
        if (auto r = readFull(body, bytes->data(), bytes->size()); !r) return r;
        w = writes_->add(
            [&f = f_, at = got->spot(), bytes] {
              size_t off = 0;
              ByteSource mem = [&](void* buf, size_t len) -> Result<size_t> {
                size_t k = std::min(len, bytes->size() - off);
                std::memcpy(buf, bytes->data() + off, k);
                off += k;
                return k;
              };
              return f.arrivals().write(at, mem);
            },
            hdr.size);
      }
    } else {
      got = f_.arrivals().receiveBytes(rel, src, e, previous);
    }
    if (got) {
      if (open_.empty()) openSince_ = parts_.clock.mono();
      openBytes_ += got->size();
      openDirs_ += open_.empty() || !got->sameDir(open_.back());
      open_.push_back(std::move(*got));
      openWrites_.push_back(std::move(w));
      return {};
    }
    // Refused by something on this device (a link or a case clash in the
    // way) before its bytes were read: they are read and dropped, so the
    // stream stays usable and the changes after this one still arrive.
    if (!isConnError(got.error()) && !stopsPull(got.error())) {
      dropped_.resize(64 << 10);
      for (;;) {
        auto k = body.read(dropped_.data(), dropped_.size());
        if (!k || *k == 0) break;
      }
    }
    return fail(got.error());
  });
}

void Pull::note(const std::string& rel, const Status& r) {
  if (r) {
    ++done_;
    return;
  }
  // A folder that refuses many files would write each of them on every
  // retry: the pull logs one line for them all.
  if (++failures_ <= kFailuresNamed) failed_.push_back(rel + ": " + r.error().text());
  if (!first_) first_ = Error::wrap(rel, r.error());
  if (stopsPull(r.error())) discard_ = true;
  if (isConnError(r.error()) || stopsPull(r.error())) stop_ = true;
}

// What was applied is made durable as the pull goes, not only at its end.
void Pull::saveAsDue() {
  if (++sinceSave_ < parts_.set.recordFiles && parts_.clock.mono() - lastSave_ < parts_.set.recordEvery) return;
  // With a group's flush under way, the save waits for it (see placeFlushing).
  if (flushing_)
    saveDue_ = true;
  else
    saveNow();
}

void Pull::saveNow() {
  f_.save();
  saveDue_ = false;
  sinceSave_ = 0;
  lastSave_ = parts_.clock.mono();
}

Status Pull::finish() {
  if (failures_ > 0) {
    std::string more = failures_ > kFailuresNamed ? fmt::format("; and {} more", failures_ - kFailuresNamed) : "";
    logLine("[{}] {} of {} changes from {} not applied: {}{}", f_.folder().label, failures_, order_.size(), name_,
            fmt::join(failed_, "; "), more);
  }
  parts_.status(f_.folder().id, "");
  f_.save();
  if (done_ > 0) parts_.links.kickAll();
  if (first_) return fail(*first_);
  return {};
}

// --- the arrival pipeline -----------------------------------------------------
// Received files wait for their group's flush; a group is flushed on the
// flusher while the next one arrives, then its files are placed in the
// order they came. Placing later than the order says touches no other
// change: no two changes share a path, and a file's directories were made
// when its bytes came.

void Pull::closeGroupIfFull() {
  const PullSettings& set = parts_.set;
  if (int(open_.size()) >= set.flushFiles || openBytes_ >= set.flushBytes || openDirs_ >= kGroupDirs ||
      parts_.clock.mono() - openSince_ >= set.flushAfter)
    closeGroup();
}

void Pull::closeGroup() {
  placeFlushing();
  writes_->send();
  if (open_.empty() || discard_) {
    waitAll(openWrites_);
    openWrites_.clear();
    open_.clear();
    return;
  }
  auto g = std::make_shared<Group>();
  g->files = std::move(open_);
  g->writes = std::move(openWrites_);
  open_.clear();
  openWrites_.clear();
  openBytes_ = 0;
  openDirs_ = 0;
  auto job = [g, &f = f_] {
    waitAll(g->writes);
    std::vector<Arrival*> group;
    for (size_t i = 0; i < g->files.size(); ++i)
      if (!g->writes[i] || g->writes[i]->written) group.push_back(&g->files[i]);
    g->flushed = f.arrivals().flush(group);
    g->ready.close();
  };
  if (!parts_.flusher.post(job)) job();
  flushing_ = std::move(g);
}

void Pull::placeFlushing() {
  if (!flushing_) return;
  flushing_->ready.wait();
  // The flush just done also made durable the names of every file placed
  // before it: a save now need not flush them again.
  if (saveDue_) saveNow();
  for (size_t i = 0; i < flushing_->files.size(); ++i) {
    auto& a = flushing_->files[i];
    const auto& w = flushing_->writes[i];
    if (!discard_) note(a.rel(), w && !w->written ? w->written : f_.arrivals().place(a, flushing_->flushed));
  }
  retire(flushing_->files);  // what was not placed is removed with it
  flushing_.reset();
}

void Pull::placeAll() {
  closeGroup();
  placeFlushing();
}

void Pull::retireSome(size_t keep) {
  for (; retiring_.size() > keep; retiring_.pop_front())
    for (auto& done : retiring_.front()) done->wait();
}

void Pull::retire(std::vector<Arrival>& files) {
  retireSome(kRetiringGroups - 1);
  std::vector<std::shared_ptr<Signal>> chunks;
  for (size_t i = 0; i < files.size(); i += kRetireChunk) {
    auto chunk = std::make_shared<std::vector<Arrival>>();
    for (size_t k = i; k < std::min(files.size(), i + kRetireChunk); ++k) chunk->push_back(std::move(files[k]));
    auto done = std::make_shared<Signal>();
    auto job = [chunk, done] {
      chunk->clear();
      done->close();
    };
    if (!parts_.retirer.post(job)) job();
    chunks.push_back(std::move(done));
  }
  files.clear();
  retiring_.push_back(std::move(chunks));
}

}  // namespace tdx
