// The folder state itself: the index record and file, the folder's errors,
// and the owner's operations over its index and disk. The index lives in
// folder_index.cpp, the disk in folder_disk.cpp, the folder task in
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

#include "core/folder/arrivals.h"
#include "core/folder/folder_disk.h"
#include "core/folder/folder_files.h"
#include "core/folder/folder_index.h"
#include "core/folder/index_codec.h"
#include "core/folder/scanner.h"
#include "core/id/config.h"
#include "core/kit/fsx.h"
#include "core/kit/json.h"

namespace tdx {

// --- origins -------------------------------------------------------------

namespace {

std::mutex internMu;                               // guards interned
// A set's nodes stay where they are as it grows, so the pointers held by origins remain valid.
// std::less<> lets find take a string_view without building a string.
std::set<std::string, std::less<>>* interned = nullptr;  // never freed: origins outlive every index

}  // namespace

// Equal IDs end at the same string, which is why origins can be compared by pointer alone. An
// empty ID keeps the null pointer and takes no lock.
Origin::Origin(std::string_view id) {
  if (id.empty()) return;
  std::lock_guard lk(internMu);
  if (!interned) interned = new std::set<std::string, std::less<>>();
  auto it = interned->find(id);
  if (it == interned->end()) it = interned->emplace(id).first;
  p_ = &*it;
}

const std::string& Origin::str() const {
  // The result is a reference, so an origin without an ID needs a string that outlives the call.
  static const std::string empty;
  return p_ ? *p_ : empty;
}

// --- entries and the index file ------------------------------------------

void Entry::appendJson(std::string& out) const {
  // Size and time are written even when zero. A file of 5 bytes with mtime 7, base 9 and no origin
  // gives {"s":5,"m":7,"b":9}.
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

// One body for both JSON types, so that they can't drift apart. A key added to appendJson must be
// read here as well.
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
  // An estimate that spares repeated growth of a large text. Escapes in a path can exceed it, and
  // the string then simply grows.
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

// An empty index at generation 3 gives {"gen":3,"files":{}}.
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
    // The end is only a hint: paths arriving in the map's order, as appendFiles writes them, go in
    // without a search, and others still land correctly. For a path that comes twice the later
    // entry wins.
    out.files.insert_or_assign(out.files.end(), std::move(rel), std::move(e));
  });
  // A text without files, or with null for them, is refused and not taken for an index with no
  // entries.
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

// These three concern the folder as a whole, so going on to the next file would not help;
// errNotRegular and errCaseClash concern a single name.
bool stopsPull(const Error& e) { return e.is(Kind::Unsynced) || e.is(Kind::NotThisFolder) || e.is(Kind::Emptied); }

int64_t fileNanos(int64_t sec, int64_t nsec) {
  // The limit is 9223372035 seconds, one below the quotient, which leaves room for adding nsec.
  // Times beyond it are clamped, since signed overflow is undefined.
  constexpr int64_t kMax = INT64_MAX / 1'000'000'000 - 1;
  if (sec > kMax) return INT64_MAX;
  if (sec < -kMax) return INT64_MIN;
  return sec * 1'000'000'000 + nsec;
}

// The difference of two int64 times may not fit in int64, hence 128 bits. The bound is exclusive:
// with a window of 2, times 10 and 11 are close, 10 and 12 are not.
bool closeTimes(int64_t a, int64_t b, Dur window) {
  __int128 d = __int128(a) - b;
  if (d < 0) d = -d;
  return d < window.count();
}

// The directory's inode number as text, or empty when the path can't be read or isn't a directory.
// stat follows links, so a link to a directory gives its target's number.
std::string folderIdentity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return std::to_string(st.st_ino);
}

void removeFolderData(const std::string& dataDir, const std::string& folderId) {
  // The ID becomes part of file names: only a safe one may name files to delete.
  if (!validFolderId(folderId)) return;
  FolderIndex::removeFiles(dataDir, folderId);
  FolderDisk::removeFiles(dataDir, folderId);
}

// --- the folder state ----------------------------------------------------

FolderState::FolderState(std::string dataDir, std::string me, std::function<void()> changed, const Folder& folder,
                         FolderSettings settings)
    : folder_(folder),
      changed_(std::move(changed)),
      settings_(std::move(settings)),
      clock_(*settings_.clock),
      isSource_(folder.path.starts_with("source:")) {
  std::string incoming = joinPath(joinPath(dataDir, "incoming"), folder.id);
  FolderEvents& events = *this;
  // The index and disk come first because the scanner, arrivals and files are given references to
  // them.
  index_ = std::make_unique<FolderIndex>(dataDir, folder, isSource_, me, settings_, events);
  disk_ = std::make_unique<FolderDisk>(dataDir, folder, settings_);
  scanner_ = std::make_unique<FolderScanner>(mu_, *index_, *disk_, events, settings_, folder.label, incoming);
  arrivals_ = std::make_unique<FolderArrivals>(mu_, *index_, *disk_, events, settings_, folder.label, incoming);
  files_ = std::make_unique<FolderFiles>(mu_, *index_, *disk_, events, settings_);
  std::lock_guard lk(mu_);
  // Intents are adopted only where the disk is the folder that was synced.
  std::function<bool(const std::string&, const Entry&)> happened;
  if (!isSource_) {
    std::string identity = folderIdentity(folder.path);
    const std::string& rootID = disk_->rootID();
    // Without a recorded identity any directory found is accepted. With "812" recorded and "977"
    // found, happened stays empty and open gets no way to ask the disk.
    if (!identity.empty() && (rootID.empty() || identity == rootID))
      happened = [this](const std::string& rel, const Entry& e) { return disk_->happened(rel, e); };
  }
  index_->open(happened);
}

FolderState::~FolderState() {
  // Both run before any member is destroyed, while the index, disk and scanner still exist.
  stop();
  join();
}

void FolderState::save() {
  std::lock_guard lk(mu_);
  index_->save(*disk_);
}

void FolderState::compact() {
  std::unique_lock lk(mu_);
  index_->compact(lk);
}

FolderSummary FolderState::summary() const { return index_->summary(); }

Index FolderState::snapshot() const {
  std::lock_guard lk(mu_);
  // The whole index is copied under the lock, so the caller can read the result without it.
  return index_->files();
}

void FolderState::moveGeneration() {
  {
    std::lock_guard lk(mu_);
    if (index_->removed()) return;
    index_->bump();
  }
  // Called after the lock is released: mu_ isn't recursive, so a listener that came back into a
  // locking method would otherwise deadlock.
  changed();
}

void FolderState::lookup(const std::vector<std::string>& rels, const std::vector<Entry>& remote,
                         const std::function<void(size_t, const Entry*, bool)>& fn) const {
  // The lock is held across every call of fn, so fn must not call a method that takes it, and the
  // entry pointer is good only during the call. remote must have an entry for each of rels, at the
  // same position.
  std::lock_guard lk(mu_);
  const Index& files = index_->files();
  for (size_t i = 0; i < rels.size(); ++i) {
    auto it = files.find(rels[i]);
    const Entry& re = remote[i];
    fn(i, it == files.end() ? nullptr : &it->second, re.liveFile() && index_->awayWanted(rels[i], re));
  }
}

std::optional<Entry> FolderState::entry(const std::string& rel) const {
  std::lock_guard lk(mu_);
  auto it = index_->files().find(rel);
  if (it == index_->files().end()) return std::nullopt;
  return it->second;
}

void FolderState::setRemoved() {
  std::lock_guard lk(mu_);
  index_->setRemoved();
}

void FolderState::adoptBase(const std::string& rel, int64_t base) {
  std::lock_guard lk(mu_);
  index_->adoptBase(rel, base);
}

}  // namespace tdx
