// The folder state itself: the index record and file, the root file, the
// generation and what the engine reads. The folder task lives in
// folder_task.cpp, scanning in scanner.cpp, a peer's versions arriving in
// arrivals.cpp, the files users and peers see in folder_files.cpp, the trash
// in trash.cpp.
#include "core/folder/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "core/folder/casefold.h"
#include "core/folder/index_codec.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"
#include "core/kit/json.h"

namespace tdx {

// --- origins -------------------------------------------------------------

namespace {

std::mutex internMu;                               // guards interned
std::set<std::string, std::less<>>* interned = nullptr;  // never freed: origins outlive every index

std::string indexPath(const std::string& dataDir, const std::string& id, const char* ext) {
  return joinPath(joinPath(dataDir, "index"), id + ext);
}

}  // namespace

Origin::Origin(std::string_view id) {
  if (id.empty()) return;
  std::lock_guard lk(internMu);
  if (!interned) interned = new std::set<std::string, std::less<>>();
  auto it = interned->find(id);
  if (it == interned->end()) it = interned->emplace(id).first;
  p_ = &*it;
}

const std::string& Origin::str() const {
  static const std::string empty;
  return p_ ? *p_ : empty;
}

// --- entries and the index file ------------------------------------------

void Entry::appendJson(std::string& out) const {
  out += "{\"s\":";
  appendJsonInt(out, size);
  out += ",\"m\":";
  appendJsonInt(out, mtime);
  if (deleted) out += ",\"d\":true";
  if (dir) out += ",\"dir\":true";
  if (!origin.empty()) {
    out += ",\"o\":";
    appendJsonString(out, origin.str());
  }
  if (base != 0) {
    out += ",\"b\":";
    appendJsonInt(out, base);
  }
  out += '}';
}

namespace {

template <class J>
Entry entryFrom(const J& j) {
  Entry e;
  e.size = jint(j, "s");
  e.mtime = jint(j, "m");
  e.deleted = jbool(j, "d");
  e.dir = jbool(j, "dir");
  e.origin = Origin(jstr(j, "o"));
  e.base = jint(j, "b");
  return e;
}

}  // namespace

Entry Entry::fromJson(const Json& j) { return entryFrom(j); }
Entry Entry::fromJson(const SortedJson& j) { return entryFrom(j); }

namespace {

void appendFiles(std::string& out, const Index& files) {
  size_t need = 2;
  for (const auto& [path, e] : files) need += path.size() + e.origin.str().size() + 72;
  out.reserve(out.size() + need);
  out += '{';
  bool first = true;
  for (const auto& [path, e] : files) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, path);
    out += ':';
    e.appendJson(out);
  }
  out += '}';
}

}  // namespace

std::string encodeFiles(const Index& files) {
  std::string out;
  appendFiles(out, files);
  return out;
}

std::string encodeIndex(int64_t gen, const Index& files) {
  std::string out = "{\"gen\":";
  appendJsonInt(out, gen);
  out += ",\"files\":";
  appendFiles(out, files);
  out += '}';
  return out;
}

std::optional<IndexFile> decodeIndex(std::string_view text) {
  IndexFile out;
  SortedJson top = SortedJson::object();
  IndexFrame frame;
  frame.top = &top;
  Status read = readIndexStream(textChunks(text), frame, {}, [&](std::string&& rel, Entry&& e) {
    out.files.insert_or_assign(out.files.end(), std::move(rel), std::move(e));
  });
  if (!read || !frame.filesSeen || frame.filesNull) return std::nullopt;
  out.gen = jint(top, "gen");
  return out;
}

// --- errors ----------------------------------------------------------------

const Error& errUnsynced() {
  static const Error e("the folder is no longer synced", Kind::Unsynced);
  return e;
}
const Error& errNotThisFolder() {
  static const Error e(
      "this isn't the folder that was synced (is a drive or share not connected?), so nothing is written into it", Kind::NotThisFolder);
  return e;
}
const Error& errEmptied() {
  static const Error e("this folder is empty on this device, so nothing is copied into it", Kind::Emptied);
  return e;
}
const Error& errNotRegular() {
  static const Error e("not a regular file (a link, junction or cloud placeholder); left alone", Kind::NotRegular);
  return e;
}
const Error& errCaseClash() {
  static const Error e("a name that differs only in case is in the way", Kind::CaseClash);
  return e;
}

bool stopsPull(const Error& e) { return e.is(Kind::Unsynced) || e.is(Kind::NotThisFolder) || e.is(Kind::Emptied); }

int64_t fileNanos(int64_t sec, int64_t nsec) {
  constexpr int64_t kMax = INT64_MAX / 1'000'000'000 - 1;
  if (sec > kMax) return INT64_MAX;
  if (sec < -kMax) return INT64_MIN;
  return sec * 1'000'000'000 + nsec;
}

bool closeTimes(int64_t a, int64_t b, Dur window) {
  __int128 d = __int128(a) - b;
  if (d < 0) d = -d;
  return d < window.count();
}

std::string folderIdentity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return std::to_string(st.st_ino);
}

// --- the folder state ----------------------------------------------------

FolderState::FolderState(std::string dataDir, std::string me, std::function<void()> changed, const Folder& folder,
                         FolderSettings settings)
    : folder_(folder),
      me_(std::move(me)),
      meOrigin_(me_),
      dataDir_(std::move(dataDir)),
      changed_(std::move(changed)),
      settings_(settings),
      clock_(*settings_.clock),
      isSource_(folder.path.starts_with("source:")),
      store_(joinPath(dataDir_, "index"), folder_.id, settings_.journalCompactAt),
      sets_(joinPath(joinPath(dataDir_, "index"), folder_.id + ".local.json"), folder.onRequest && !isSource_) {
  if (!isSource_) foldCase_ = settings_.foldCase.value_or(caseInsensitive(folder_.path));
  Index intents;
  gen_ = store_.load(files_, &intents);
  if (gen_ == 0) gen_ = unixNanos(clock_.now());
  if (auto root = readFile(indexPath(dataDir_, folder_.id, ".root"))) {
    std::string_view v = *root;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    rootID_ = std::string(v);
  }
  // A process that ended between changing the disk and recording the change
  // left the intent: what the disk shows was done is recorded as the peer's
  // version it was, never found later as a change of this device's own.
  bool adopted = false;
  if (!isSource_ && !intents.empty()) {
    std::string identity = folderIdentity(folder_.path);
    if (!identity.empty() && (rootID_.empty() || identity == rootID_)) {
      for (const auto& [rel, e] : intents) {
        if (!happened(rel, e)) continue;
        auto at = files_.insert_or_assign(rel, e).first;
        pending_.push_back(at);
        adopted = true;
      }
    }
  }
  for (const auto& [rel, e] : files_) {
    if (e.deleted || e.dir) continue;
    ++liveFiles_;
    liveBytes_ += e.size;
  }
  if (adopted) bumpLocked();
  compactReq_ = store_.wantsCompaction();
  loadLocal();
  publishLocked();
}

FolderState::~FolderState() {
  stop();
  join();
}

std::string FolderState::abs(const std::string& rel) const { return joinPath(folder_.path, rel); }

Entry& FolderState::putLocked(const std::string& rel, const Entry& e) {
  auto at = files_.lower_bound(rel);
  return putAtLocked(at, rel, e);
}

Entry& FolderState::putAtLocked(Index::iterator& at, const std::string& rel, const Entry& e) {
  if (at != files_.end() && at->first == rel) {
    if (!at->second.deleted && !at->second.dir) {
      --liveFiles_;
      liveBytes_ -= at->second.size;
    }
  } else {
    at = files_.emplace_hint(at, rel, Entry{});
  }
  if (sets_.isAway(rel)) {
    auto liveSize = [](const Entry& x) { return !x.deleted && !x.dir ? std::optional<int64_t>(x.size) : std::nullopt; };
    if (sets_.replaced(rel, liveSize(at->second), liveSize(e))) saveLocalLocked();
  }
  uint32_t seen = at->second.seen;
  at->second = e;
  at->second.seen = seen;
  pending_.push_back(at);
  dirty_ = true;
  if (!e.deleted && !e.dir) {
    ++liveFiles_;
    liveBytes_ += e.size;
  }
  return at->second;
}

Entry& FolderState::recordOwnLocked(const std::string& rel, Entry e) {
  auto at = files_.lower_bound(rel);
  return recordOwnAtLocked(at, rel, std::move(e));
}

Entry& FolderState::recordOwnAtLocked(Index::iterator& at, const std::string& rel, Entry e) {
  e.origin = meOrigin_;
  e.deleted = false;
  int64_t b = 0;
  if (at != files_.end() && at->first == rel) b = at->second.deleted ? at->second.mtime : at->second.base;
  e.base = e.mtime >= b ? 0 : b;
  return putAtLocked(at, rel, e);
}

void FolderState::bumpLocked() {
  int64_t now = unixNanos(clock_.now());
  // Peers notice a change only when the generation differs from the one they
  // pulled; changes within one tick of the clock (or after the clock stepped
  // back) must still never return to a generation already announced.
  gen_ = now > gen_ ? now : gen_ + 1;
  dirty_ = true;
  publishLocked();
}

void FolderState::publishLocked() {
  std::lock_guard lk(pubMu_);
  pub_.gen = gen_;
  pub_.problem = problem_;
  pub_.files = liveFiles_;
  pub_.bytes = liveBytes_;
  pub_.hereFiles = liveFiles_ - sets_.awayFiles();
  pub_.hereBytes = liveBytes_ - sets_.awayBytes();
  pub_.localGen = sets_.localGen();
  pub_.onRequest = sets_.onRequest();
}

void FolderState::unflushedLocked(const std::string& dir, bool made) {
  unflushed_[dir] = ++namesSeq_;
  if (made) unflushedMade_ = namesSeq_;
}

void FolderState::namesFlushedLocked(uint64_t upTo) {
  std::erase_if(unflushed_, [&](const auto& d) { return d.second <= upTo; });
  if (unflushedMade_ <= upTo) unflushedMade_ = 0;
}

Status FolderState::flushNamesLocked() {
  if (unflushed_.empty()) return {};
  // A few directories are flushed each; beyond that one flush of the whole
  // file system costs less than a disk round trip per directory.
  constexpr size_t kFlushedOneByOne = 4;
  Status done;
  if (unflushedMade_ || unflushed_.size() > kFlushedOneByOne) {
    UniqueFd root(::open(folder_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    done = root ? flushFileSystem(root.get(), folder_.path) : fail(Error::sys("open " + folder_.path, errno));
  } else {
    for (const auto& [dir, seq] : unflushed_) {
      UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // A directory removed since has no names left to keep; its own
      // removal is flushed with its parent.
      if (!d && (errno == ENOENT || errno == ENOTDIR)) continue;
      done = d ? flushDir(d.get(), dir) : fail(Error::sys("open " + dir, errno));
      if (!done) break;
    }
  }
  if (!done) return done;
  unflushed_.clear();
  unflushedMade_ = 0;
  return {};
}

// Hands the changes to the journal; only a save does, once the names the
// changes made are on disk (see intendLocked for what a crash before it leaves).
Status FolderState::pushLocked() {
  if (removed_) {
    pending_.clear();
    return {};
  }
  if (pending_.empty()) return {};
  if (auto r = store_.append(gen_, pending_); !r) return r;
  pending_.clear();
  return {};
}

// Written before a change of the disk that a peer's version asks for, so
// that a process ending before the change is recorded still knows it at its
// next start (see the constructor). An intent only counts where the disk
// shows it done, so it may reach the disk before the change does.
Status FolderState::intendLocked(const std::string& rel, const Entry& e) {
  Index one;
  one.emplace(rel, e);
  return store_.append(gen_, {one.cbegin()}, true);
}

bool FolderState::happened(const std::string& rel, const Entry& e) const {
  std::string leaf;
  auto dir = openParentBeneath(folder_.path, rel, &leaf, false);
  struct stat st{};
  int err = 0;
  if (!dir) err = dir.error().code();
  else if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
  if (e.deleted) return err == ENOENT || err == ENOTDIR;
  if (err) return false;
  if (e.dir) return S_ISDIR(st.st_mode);
  return S_ISREG(st.st_mode) && st.st_size == e.size && fileNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == e.mtime;
}

void FolderState::saveLocked() {
  if (!dirty_ || removed_) return;
  // The index names only what the disk is sure to keep; it stays dirty, and
  // the next save tries again.
  Status st = flushNamesLocked();
  if (st) st = pushLocked();
  if (st) st = store_.sync();
  if (!st) {
    // The changes stay pending: the next save, at the latest the next
    // periodic scan, writes them again.
    if (!saveFailed_) logLine("[{}] index not saved (tried again later): {}", folder_.label, st.error().text());
    saveFailed_ = true;
    return;
  }
  saveFailed_ = false;
  dirty_ = false;
  if (store_.wantsCompaction()) {
    std::lock_guard lk(loopMu_);
    compactReq_ = true;
    loopCv_.notify_all();
  }
}

void FolderState::save() {
  std::lock_guard lk(mu_);
  saveLocked();
}

// Runs on the folder task: the whole index goes to a new snapshot while the
// journal starts over. Only the writing holds the lock; the flush to disk,
// which can take seconds for a large index, does not.
void FolderState::compact() {
  std::unique_lock lk(mu_);
  if (removed_ || !store_.wantsCompaction()) return;
  if (!pushLocked()) return;
  Status st = store_.beginCompaction(gen_, files_);
  lk.unlock();
  if (st) st = store_.flushCompaction();
  lk.lock();
  if (st && !removed_) st = store_.finishCompaction();
  else store_.cancelCompaction();
  if (!st) logLine("[{}] could not compact the index (the journal is kept): {}", folder_.label, st.error().text());
}

FolderSummary FolderState::summary() const {
  std::lock_guard lk(pubMu_);
  return pub_;
}

Index FolderState::snapshot() const {
  std::lock_guard lk(mu_);
  return files_;
}

void FolderState::moveGeneration() {
  {
    std::lock_guard lk(mu_);
    if (removed_) return;
    bumpLocked();
  }
  if (changed_) changed_();
}

void FolderState::lookup(const std::vector<std::string>& rels, const std::vector<Entry>& remote,
                         const std::function<void(size_t, const Entry*, bool)>& fn) const {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < rels.size(); ++i) {
    auto it = files_.find(rels[i]);
    const Entry& re = remote[i];
    fn(i, it == files_.end() ? nullptr : &it->second, !re.deleted && !re.dir && awayWantedLocked(rels[i], re));
  }
}

std::optional<Entry> FolderState::entry(const std::string& rel) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(rel);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void FolderState::setRemoved() {
  std::lock_guard lk(mu_);
  removed_ = true;
}

void FolderState::adoptBase(const std::string& rel, int64_t base) {
  std::lock_guard lk(mu_);
  if (removed_) return;
  auto it = files_.find(rel);
  if (it == files_.end() || it->second.deleted || it->second.base >= base) return;
  it->second.base = base;
  pending_.push_back(it);
  dirty_ = true;
}

void FolderState::adoptRootLocked(const std::string& identity) {
  if (identity.empty() || identity == rootID_ || removed_) return;
  rootID_ = identity;
  if (auto r = writeStateFile(indexPath(dataDir_, folder_.id, ".root"), identity); !r)
    logLine("[{}] could not save which folder is synced: {}", folder_.label, r.error().text());
}

Status FolderState::checkRootLocked(bool allowEmptied) const {
  if (isSource_) {
    if (!sourceItems_.source()) return fail(errNotThisFolder());
  } else {
    std::string identity = folderIdentity(folder_.path);
    if (identity.empty() || (!rootID_.empty() && identity != rootID_)) return fail(errNotThisFolder());
  }
  if (emptied_ && !allowEmptied) return fail(errEmptied());
  return {};
}

int64_t FolderState::lackingLocked() const {
  if (isSource_) return 0;
  int64_t n = 0;
  for (const auto& [rel, e] : files_) {
    if (e.deleted || sets_.isAway(rel)) continue;
    struct stat st{};
    if (::lstat(abs(rel).c_str(), &st) != 0 || S_ISDIR(st.st_mode) != e.dir) ++n;
  }
  return n;
}

}  // namespace tdx
