// What users and peers see of a folder's files: the decisions the pull asks
// for a folder kept on request, the index as this device serves it, listing
// a folder level by level, and deleting, pinning and freeing files. Disk work
// resolves every path beneath the folder's root without following a link,
// like the rest of the folder.
#include "core/folder/folder_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "core/folder/casefold.h"
#include "core/folder/folder.h"
#include "core/folder/folder_disk.h"
#include "core/folder/folder_events.h"
#include "core/folder/folder_index.h"
#include "core/kit/fsx.h"
#include "core/kit/json.h"

namespace tdx {

namespace {

// Users may write "/docs/" for "docs". Slashes alone give an empty string, which listFiles and
// freeTargets take as the whole folder.
std::string trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// Removes the regular file rel beneath root; a file already gone is no error,
// and anything but a regular file (a link swapped in, say) is left alone.
Status unlinkBeneath(const std::string& root, const std::string& rel) {
  std::string leaf;
  auto dir = openParentBeneath(root, rel, &leaf, false);
  if (!dir) {
    int code = dir.error().code();
    // When the parent is missing, or a file stands in its place, rel cannot exist either, so this
    // counts as already gone.
    if (code == ENOENT || code == ENOTDIR) return {};
    if (code == ELOOP) return fail(errNotRegular());
    return fail(dir.error());
  }
  struct stat st{};
  if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::sys("lstat " + joinPath(root, rel), errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(errNotRegular());
  if (::unlinkat(dir->get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
    return fail(Error::sys("delete " + joinPath(root, rel), errno));
  return {};
}

}  // namespace

bool FolderFiles::onRequest() const {
  std::lock_guard lk(mu_);
  return index_.sets().onRequest();
}

void FolderFiles::setOnRequest(bool on) {
  std::lock_guard lk(mu_);
  // A source folder stays off whatever is asked.
  index_.setOnRequest(on && !disk_.isSource());
}

bool FolderFiles::isAway(const std::string& rel) const {
  std::lock_guard lk(mu_);
  return index_.sets().isAway(rel);
}

// --- what the pull and the server ask --------------------------------------

Index FolderFiles::servedSnapshot() const {
  std::lock_guard lk(mu_);
  // Deletions stay in the copy so that peers learn of them; only the paths kept away are taken
  // out.
  Index out = index_.files();
  for (const auto& rel : index_.sets().away()) out.erase(rel);
  return out;
}

void FolderFiles::encodeServed(ServedWalk& walk, std::string& out, size_t batch, size_t room) const {
  if (walk.done) return;
  // batch is a soft limit: the entry that crosses it is still written whole, and the minimum of 1
  // makes each call advance. room is a hard limit on all of out, including text the caller had
  // there before.
  const size_t until = out.size() + std::max<size_t>(batch, 1);
  std::lock_guard lk(mu_);
  // The lock is released between calls, so the walk remembers a path and not an iterator.
  // upper_bound finds the right place even if that path has since left the index.
  auto it = walk.started ? index_.files().upper_bound(walk.after) : index_.files().begin();
  const std::string* last = nullptr;
  for (; it != index_.files().end() && out.size() < until; ++it) {
    const auto& [rel, e] = *it;
    // Files kept away are not here to serve.
    if (index_.sets().isAway(rel)) continue;
    size_t before = out.size();
    // The comma goes before each entry but the walk's first, across calls as well, so the pieces
    // can be joined as they are.
    if (walk.started || last) out += ',';
    appendJsonString(out, rel);
    out += ':';
    e.appendJson(out);
    // The entry is taken back together with its comma, so the text still ends at a whole entry.
    // With 90 bytes in out, room 100 and an entry of 15, out returns to 90 and the walk ends as
    // cut.
    if (out.size() > room) {
      out.resize(before);
      walk.done = walk.cut = true;
      break;
    }
    last = &rel;
  }
  if (it == index_.files().end()) walk.done = true;
  if (last) {
    walk.after = *last;
    walk.started = true;
  }
}

uint64_t FolderFiles::servedLength(size_t batch) const {
  ServedWalk walk;
  std::string scratch;
  uint64_t n = 0;
  // Encoding into a reused buffer measures the length without holding the whole text. Since the
  // lock is free between batches, an index that changes meanwhile can make a later encoding differ
  // in length.
  while (!walk.done) {
    scratch.clear();
    encodeServed(walk, scratch, batch);
    n += scratch.size();
  }
  return n;
}

bool FolderFiles::skipDownload(const std::string& rel) const {
  std::lock_guard lk(mu_);
  if (index_.sets().keeps(rel)) return false;
  auto it = index_.files().find(rel);
  // An earlier version here keeps receiving new ones.
  return !(it != index_.files().end() && it->second.liveFile() && !index_.sets().isAway(rel));
}

Status FolderFiles::recordAway(const std::string& rel, const Entry& remote) {
  std::lock_guard lk(mu_);
  if (index_.removed()) return fail(errUnsynced());
  auto it = index_.files().find(rel);
  bool present = it != index_.files().end();
  if (!wants(present ? it->second : Entry{}, remote, present, settings_.sameTime)) return {};
  // The disk is asked because a file may lie there that no scan has indexed yet. Marking it away
  // would hide a file that is here, so nothing is recorded then.
  FolderDisk::Look l = disk_.look(rel);
  if (l.err) return fail(*l.err);
  if (l.exists) return {};
  Entry stored = remote;
  stored.seen = 0;
  index_.put(rel, stored);
  index_.markAway(rel);
  index_.saveSets();
  return {};
}

bool FolderFiles::awayWanted(const std::string& rel, const Entry& remote) const {
  std::lock_guard lk(mu_);
  return index_.awayWanted(rel, remote);
}

// --- listing -----------------------------------------------------------------

Result<std::vector<FileItem>> FolderFiles::listFiles(const std::string& dirIn) const {
  std::string dir = trimSlashes(dirIn);
  if (!dir.empty() && !safeRel(dir)) return fail("bad path");
  // The trailing slash keeps "docs.txt" and the entry "docs" itself out of a listing of "docs". As
  // paths are sorted, those with the prefix form one run.
  std::string prefix = dir.empty() ? std::string() : dir + "/";
  std::map<std::string, FileItem> rows;
  {
    std::lock_guard lk(mu_);
    for (auto it = index_.files().lower_bound(prefix); it != index_.files().end() && it->first.starts_with(prefix); ++it) {
      const Entry& e = it->second;
      if (e.deleted) continue;
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      size_t slash = rest.find('/');
      std::string name(rest.substr(0, slash));
      // Paths sharing their first component fall into one row: "a/x.txt" and "a/b/y.txt" both land
      // in "a", even when the index has no entry for "a".
      auto [row, fresh] = rows.try_emplace(name);
      FileItem& r = row->second;
      if (fresh) {
        r.name = name;
        r.rel = prefix + name;
        r.pinned = index_.sets().pinned(r.rel);
      }
      bool away = !e.dir && index_.sets().isAway(it->first);
      if (slash != std::string_view::npos || e.dir) {
        r.dir = true;
        // A directory deeper down only proves that the row is a directory. Files at any depth add
        // up: "docs/a.txt" of 10 bytes and "docs/sub/b.txt" of 20 give "docs" 2 files and 30
        // bytes. One file away clears here for the whole row.
        if (slash == std::string_view::npos || !e.dir) {
          if (!e.dir) {
            ++r.files;
            r.size += e.size;
            if (away) {
              ++r.away;
              r.here = false;
            }
          }
          r.mtime = std::max(r.mtime, e.mtime);
        }
      } else {
        r.size = e.size;
        r.mtime = e.mtime;
        r.here = !away;
      }
    }
  }
  std::vector<FileItem> out;
  out.reserve(rows.size());
  for (auto& [name, r] : rows) out.push_back(std::move(r));
  std::vector<std::string> lowered;
  for (const auto& r : out) lowered.push_back(lowerText(r.name));
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Directories come first, then names without regard to case. Being stable, the sort leaves names
  // that differ only in case in the map's byte order, "README" before "readme". Indices are sorted
  // so that out and lowered stay in step.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (out[a].dir != out[b].dir) return out[a].dir;
    return lowered[a] < lowered[b];
  });
  std::vector<FileItem> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::vector<std::string> FolderFiles::listedDirs() const {
  std::set<std::string> dirs{""};
  {
    std::lock_guard lk(mu_);
    for (const auto& [rel, e] : index_.files()) {
      if (e.deleted) continue;
      // Each parent is added from the path itself: "a/b/c.txt" gives "a" and "a/b" without needing
      // entries of their own.
      for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        dirs.insert(rel.substr(0, slash));
      if (e.dir) dirs.insert(rel);
    }
  }
  return {dirs.begin(), dirs.end()};
}

// --- deleting, pinning, freeing ------------------------------------------------

Status FolderFiles::deleteFile(const std::string& rel) {
  if (!safeRel(rel) || disk_.isSource()) return fail("bad path");
  std::unique_lock lk(mu_);
  auto it = index_.files().find(rel);
  if (it == index_.files().end() || it->second.deleted) return {};
  // A file kept away has nothing on disk whose removal a scan could notice, so the deletion is
  // recorded here. The away mark must go too, or servedSnapshot would leave the deletion out and
  // peers would not hear of it.
  if (index_.sets().isAway(rel)) {
    Entry gone;
    gone.deleted = true;
    gone.mtime = unixNanos(settings_.clock->now());
    gone.origin = index_.me();
    index_.unmarkAway(rel);
    index_.put(rel, gone);
    index_.bump();
    index_.save(disk_);
    // The owner's callback may call back into the folder, so the lock must be free first.
    lk.unlock();
    events_.changed();
    return {};
  }
  bool dir = it->second.dir;
  lk.unlock();
  if (dir) {
    // Only an empty directory goes; its files are deleted one by one.
    std::string leaf;
    auto parent = openParentBeneath(disk_.path(), rel, &leaf, false);
    if (parent && ::unlinkat(parent->get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return fail(Error::sys("delete " + disk_.abs(rel), errno));
  } else if (auto r = unlinkBeneath(disk_.path(), rel); !r) {
    return r;
  }
  // The index still shows the item as live at this point; the scan finds it gone and records the
  // deletion.
  events_.requestScan();
  return {};
}

Status FolderFiles::setPinned(const std::string& relIn, bool on) {
  std::string rel = trimSlashes(relIn);
  if (!safeRel(rel)) return fail("bad path");
  std::lock_guard lk(mu_);
  index_.setPinned(rel, on);
  return {};
}

Result<FolderFiles::FreeTargets> FolderFiles::freeTargets(const std::string& relIn) const {
  std::string rel = trimSlashes(relIn);
  if (!rel.empty() && !safeRel(rel)) return fail("bad path");
  FreeTargets t;
  std::string under = rel.empty() ? std::string() : rel + "/";
  std::lock_guard lk(mu_);
  // The search starts at rel, not at rel with a slash, so that a single file can be a target as
  // well. The run may then hold siblings such as "docs.txt", because '.' sorts before '/'.
  for (auto it = index_.files().lower_bound(rel); it != index_.files().end(); ++it) {
    if (!rel.empty() && it->first != rel && !it->first.starts_with(under)) {
      if (it->first > under) break;
      continue;  // a sibling sorting between rel and rel + "/", such as "rel.txt"
    }
    if (!it->second.liveFile() || index_.sets().isAway(it->first)) continue;
    t.paths.push_back(it->first);
    // Tells the caller that freeFiles will want proof of another copy for at least one of these.
    if (it->second.origin == index_.me()) t.madeHere = true;
  }
  return t;
}

Result<int> FolderFiles::freeFiles(const std::vector<std::string>& targets, const Index& heldElsewhere) {
  std::unique_lock lk(mu_);
  if (index_.removed()) return fail(errUnsynced());
  int kept = 0;
  for (const auto& rel : targets) {
    // The refresh picks up an edit made since the last scan. Such a file becomes this device's own
    // version and must then pass the check below, so an edit nobody else has is not deleted.
    FolderDisk::Refresh r = disk_.refresh(index_, rel);
    if (r.look.err || !r.look.exists || r.look.dir || !r.present || !r.entry.liveFile() || index_.sets().isAway(rel)) continue;
    if (r.entry.origin == index_.me()) {
      auto held = heldElsewhere.find(rel);
      // A version made here goes only if heldElsewhere shows the same one, by size and close time.
      // Otherwise it stays and is counted in the result, unlike the targets skipped above.
      if (held == heldElsewhere.end() || !sameVersion(r.entry, held->second, settings_.sameTime)) {
        ++kept;
        continue;
      }
    }
    if (!unlinkBeneath(disk_.path(), rel)) {
      ++kept;
      continue;
    }
    // The entry itself stays live, so listings go on showing the file, now as not here.
    index_.markAway(rel);
  }
  // The freed paths drop out of the served index, so the generation moves to make peers ask again;
  // one step covers the whole batch.
  index_.bump();
  index_.save(disk_);
  index_.saveSets();
  return kept;
}

}  // namespace tdx
