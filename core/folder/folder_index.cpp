// A folder's index: its entries with their live counts and the away set
// kept in step, the generation, the journal's pending changes and their
// save, the compaction, and the summary the engine reads.
#include "core/folder/folder_index.h"

#include <unistd.h>

#include "core/folder/folder.h"
#include "core/folder/folder_disk.h"
#include "core/folder/folder_events.h"
#include "core/id/config.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"

namespace tdx {

namespace {

std::string indexDir(const std::string& dataDir) { return joinPath(dataDir, "index"); }
std::string setsFile(const std::string& dataDir, const std::string& folderId) {
  return joinPath(indexDir(dataDir), folderId + ".local.json");
}

}  // namespace

FolderIndex::FolderIndex(const std::string& dataDir, const Folder& folder, bool isSource, const std::string& me,
                         const FolderSettings& settings, FolderEvents& events)
    : label_(folder.label),
      me_(me),
      settings_(settings),
      events_(events),
      store_(indexDir(dataDir), folder.id, settings.journalCompactAt),
      sets_(setsFile(dataDir, folder.id), folder.onRequest && !isSource) {}

void FolderIndex::removeFiles(const std::string& dataDir, const std::string& folderId) {
  IndexStore::remove(indexDir(dataDir), folderId);
  ::unlink(setsFile(dataDir, folderId).c_str());
}

void FolderIndex::open(const std::function<bool(const std::string&, const Entry&)>& happened) {
  Index intents;
  gen_ = store_.load(files_, &intents);
  if (gen_ == 0) gen_ = unixNanos(settings_.clock->now());
  // A process that ended between changing the disk and recording the change
  // left the intent: what the disk shows was done is recorded as the peer's
  // version it was, never found later as a change of this device's own.
  bool adopted = false;
  if (happened) {
    for (const auto& [rel, e] : intents) {
      if (!happened(rel, e)) continue;
      auto at = files_.insert_or_assign(rel, e).first;
      pending_.push_back(at);
      adopted = true;
    }
  }
  for (const auto& [rel, e] : files_) {
    if (!e.liveFile()) continue;
    ++liveFiles_;
    liveBytes_ += e.size;
  }
  if (adopted) bump();
  if (store_.wantsCompaction()) events_.compactSoon();
  sets_.load([&](const std::string& rel) { markAway(rel); });
  publish();
}

Entry& FolderIndex::put(const std::string& rel, const Entry& e) {
  auto at = files_.lower_bound(rel);
  return putAt(at, rel, e);
}

Entry& FolderIndex::putAt(Index::iterator& at, const std::string& rel, const Entry& e) {
  if (at != files_.end() && at->first == rel) {
    if (at->second.liveFile()) {
      --liveFiles_;
      liveBytes_ -= at->second.size;
    }
  } else {
    at = files_.emplace_hint(at, rel, Entry{});
  }
  if (sets_.isAway(rel)) {
    auto liveSize = [](const Entry& x) { return x.liveFile() ? std::optional<int64_t>(x.size) : std::nullopt; };
    if (sets_.replaced(rel, liveSize(at->second), liveSize(e))) saveSets();
  }
  uint32_t seen = at->second.seen;
  at->second = e;
  at->second.seen = seen;
  pending_.push_back(at);
  dirty_ = true;
  if (e.liveFile()) {
    ++liveFiles_;
    liveBytes_ += e.size;
  }
  return at->second;
}

Entry& FolderIndex::recordOwn(const std::string& rel, Entry e) {
  auto at = files_.lower_bound(rel);
  return recordOwnAt(at, rel, std::move(e));
}

Entry& FolderIndex::recordOwnAt(Index::iterator& at, const std::string& rel, Entry e) {
  e.origin = me_;
  e.deleted = false;
  int64_t b = 0;
  if (at != files_.end() && at->first == rel) b = at->second.deleted ? at->second.mtime : at->second.base;
  e.base = e.mtime >= b ? 0 : b;
  return putAt(at, rel, e);
}

void FolderIndex::adoptBase(const std::string& rel, int64_t base) {
  if (removed_) return;
  auto it = files_.find(rel);
  if (it == files_.end() || it->second.deleted || it->second.base >= base) return;
  it->second.base = base;
  pending_.push_back(it);
  dirty_ = true;
}

void FolderIndex::bump() {
  int64_t now = unixNanos(settings_.clock->now());
  // Peers notice a change only when the generation differs from the one they
  // pulled; changes within one tick of the clock (or after the clock stepped
  // back) must still never return to a generation already announced.
  gen_ = now > gen_ ? now : gen_ + 1;
  dirty_ = true;
  publish();
}

// Hands the changes to the journal; only a save does, once the names the
// changes made are on disk (see intend for what a crash before it leaves).
Status FolderIndex::push() {
  if (removed_) {
    pending_.clear();
    return {};
  }
  if (pending_.empty()) return {};
  if (auto r = store_.append(gen_, pending_); !r) return r;
  pending_.clear();
  return {};
}

// An intent only counts where the disk shows it done (see open), so it may
// reach the disk before the change does.
Status FolderIndex::intend(const std::string& rel, const Entry& e) {
  Index one;
  one.emplace(rel, e);
  return store_.append(gen_, {one.cbegin()}, true);
}

void FolderIndex::save(FolderDisk& disk) {
  if (!dirty_ || removed_) return;
  // The index names only what the disk is sure to keep; it stays dirty, and
  // the next save tries again.
  Status st = disk.flushNames();
  if (st) st = push();
  if (st) st = store_.sync();
  if (!st) {
    // The changes stay pending: the next save, at the latest the next
    // periodic scan, writes them again.
    if (!saveFailed_) logLine("[{}] index not saved (tried again later): {}", label_, st.error().text());
    saveFailed_ = true;
    return;
  }
  saveFailed_ = false;
  dirty_ = false;
  if (store_.wantsCompaction()) events_.compactSoon();
}

// The whole index goes to a new snapshot while the journal starts over.
// Only the writing holds the lock; the flush to disk, which can take
// seconds for a large index, does not.
void FolderIndex::compact(std::unique_lock<std::mutex>& lk) {
  if (removed_ || !store_.wantsCompaction()) return;
  if (!push()) return;
  Status st = store_.beginCompaction(gen_, files_);
  lk.unlock();
  if (st) st = store_.flushCompaction();
  lk.lock();
  if (st && !removed_) st = store_.finishCompaction();
  else store_.cancelCompaction();
  if (!st) logLine("[{}] could not compact the index (the journal is kept): {}", label_, st.error().text());
}

// --- the away and pinned sets ---------------------------------------------

void FolderIndex::setOnRequest(bool on) {
  sets_.setOnRequest(on);
  publish();
}

void FolderIndex::setPinned(const std::string& rel, bool on) {
  sets_.setPinned(rel, on);
  saveSets();
}

void FolderIndex::saveSets() {
  sets_.nextGen();
  publish();
  if (!removed_) sets_.write();
}

void FolderIndex::markAway(const std::string& rel) {
  auto it = files_.find(rel);
  if (it != files_.end() && it->second.liveFile()) sets_.markAway(rel, it->second.size);
}

void FolderIndex::unmarkAway(const std::string& rel) {
  auto it = files_.find(rel);
  bool live = it != files_.end() && it->second.liveFile();
  if (sets_.unmarkAway(rel, live ? std::optional<int64_t>(it->second.size) : std::nullopt)) saveSets();
}

bool FolderIndex::awayWanted(const std::string& rel, const Entry& remote) const {
  if (!sets_.isAway(rel) || !sets_.keeps(rel)) return false;
  auto it = files_.find(rel);
  return it != files_.end() && sameVersion(it->second, remote, settings_.sameTime);
}

// --- what the engine reads --------------------------------------------------

void FolderIndex::publish() {
  std::lock_guard lk(pubMu_);
  pub_.gen = gen_;
  pub_.files = liveFiles_;
  pub_.bytes = liveBytes_;
  pub_.hereFiles = liveFiles_ - sets_.awayFiles();
  pub_.hereBytes = liveBytes_ - sets_.awayBytes();
  pub_.localGen = sets_.localGen();
  pub_.onRequest = sets_.onRequest();
}

void FolderIndex::publishProblem(const std::string& problem) {
  std::lock_guard lk(pubMu_);
  pub_.problem = problem;
}

FolderSummary FolderIndex::summary() const {
  std::lock_guard lk(pubMu_);
  return pub_;
}

}  // namespace tdx
