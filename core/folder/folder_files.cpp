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
#include "core/kit/fsx.h"
#include "core/kit/json.h"

namespace tdx {

namespace {

std::string trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

bool liveFile(const Entry& e) { return !e.deleted && !e.dir; }

// Removes the regular file rel beneath root; a file already gone is no error,
// and anything but a regular file (a link swapped in, say) is left alone.
Status unlinkBeneath(const std::string& root, const std::string& rel) {
  std::string leaf;
  auto dir = openParentBeneath(root, rel, &leaf, false);
  if (!dir) {
    int code = dir.error().code();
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
  std::lock_guard lk(f_.mu_);
  return f_.sets_.onRequest();
}

void FolderFiles::setOnRequest(bool on) {
  std::lock_guard lk(f_.mu_);
  f_.sets_.setOnRequest(on && !f_.isSource_);
  f_.publishLocked();
}

bool FolderFiles::isAway(const std::string& rel) const {
  std::lock_guard lk(f_.mu_);
  return f_.sets_.isAway(rel);
}

// --- what the pull and the server ask --------------------------------------

Index FolderFiles::servedSnapshot() const {
  std::lock_guard lk(f_.mu_);
  Index out = f_.files_;
  for (const auto& rel : f_.sets_.away()) out.erase(rel);
  return out;
}

void FolderFiles::encodeServed(ServedWalk& walk, std::string& out, size_t batch, size_t room) const {
  if (walk.done) return;
  const size_t until = out.size() + std::max<size_t>(batch, 1);
  std::lock_guard lk(f_.mu_);
  auto it = walk.started ? f_.files_.upper_bound(walk.after) : f_.files_.begin();
  const std::string* last = nullptr;
  for (; it != f_.files_.end() && out.size() < until; ++it) {
    const auto& [rel, e] = *it;
    // Files kept away are not here to serve.
    if (f_.sets_.isAway(rel)) continue;
    size_t before = out.size();
    if (walk.started || last) out += ',';
    appendJsonString(out, rel);
    out += ':';
    e.appendJson(out);
    if (out.size() > room) {
      out.resize(before);
      walk.done = walk.cut = true;
      break;
    }
    last = &rel;
  }
  if (it == f_.files_.end()) walk.done = true;
  if (last) {
    walk.after = *last;
    walk.started = true;
  }
}

uint64_t FolderFiles::servedLength(size_t batch) const {
  ServedWalk walk;
  std::string scratch;
  uint64_t n = 0;
  while (!walk.done) {
    scratch.clear();
    encodeServed(walk, scratch, batch);
    n += scratch.size();
  }
  return n;
}

bool FolderFiles::skipDownload(const std::string& rel) const {
  std::lock_guard lk(f_.mu_);
  if (f_.sets_.keeps(rel)) return false;
  auto it = f_.files_.find(rel);
  // An earlier version here keeps receiving new ones.
  return !(it != f_.files_.end() && liveFile(it->second) && !f_.sets_.isAway(rel));
}

Status FolderFiles::recordAway(const std::string& rel, const Entry& remote) {
  std::lock_guard lk(f_.mu_);
  if (f_.removed_) return fail(errUnsynced());
  auto it = f_.files_.find(rel);
  bool present = it != f_.files_.end();
  if (!wants(present ? it->second : Entry{}, remote, present, f_.settings_.sameTime)) return {};
  FolderState::Look l = f_.look(rel);
  if (l.err) return fail(*l.err);
  if (l.exists) return {};
  Entry stored = remote;
  stored.seen = 0;
  f_.putLocked(rel, stored);
  f_.markAwayLocked(rel);
  f_.dirty_ = true;
  f_.saveLocalLocked();
  return {};
}

bool FolderFiles::awayWanted(const std::string& rel, const Entry& remote) const {
  std::lock_guard lk(f_.mu_);
  return f_.awayWantedLocked(rel, remote);
}

// --- listing -----------------------------------------------------------------

Result<std::vector<FileItem>> FolderFiles::listFiles(const std::string& dirIn) const {
  std::string dir = trimSlashes(dirIn);
  if (!dir.empty() && !safeRel(dir)) return fail("bad path");
  std::string prefix = dir.empty() ? std::string() : dir + "/";
  std::map<std::string, FileItem> rows;
  {
    std::lock_guard lk(f_.mu_);
    for (auto it = f_.files_.lower_bound(prefix); it != f_.files_.end() && it->first.starts_with(prefix); ++it) {
      const Entry& e = it->second;
      if (e.deleted) continue;
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      size_t slash = rest.find('/');
      std::string name(rest.substr(0, slash));
      auto [row, fresh] = rows.try_emplace(name);
      FileItem& r = row->second;
      if (fresh) {
        r.name = name;
        r.rel = prefix + name;
        r.pinned = f_.sets_.pinned(r.rel);
      }
      bool away = !e.dir && f_.sets_.isAway(it->first);
      if (slash != std::string_view::npos || e.dir) {
        r.dir = true;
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
    std::lock_guard lk(f_.mu_);
    for (const auto& [rel, e] : f_.files_) {
      if (e.deleted) continue;
      for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        dirs.insert(rel.substr(0, slash));
      if (e.dir) dirs.insert(rel);
    }
  }
  return {dirs.begin(), dirs.end()};
}

// --- deleting, pinning, freeing ------------------------------------------------

Status FolderFiles::deleteFile(const std::string& rel) {
  if (!safeRel(rel) || f_.isSource_) return fail("bad path");
  std::unique_lock lk(f_.mu_);
  auto it = f_.files_.find(rel);
  if (it == f_.files_.end() || it->second.deleted) return {};
  if (f_.sets_.isAway(rel)) {
    Entry gone;
    gone.deleted = true;
    gone.mtime = unixNanos(f_.clock_.now());
    gone.origin = f_.meOrigin_;
    f_.unmarkAwayLocked(rel);
    f_.putLocked(rel, gone);
    f_.bumpLocked();
    f_.saveLocked();
    lk.unlock();
    if (f_.changed_) f_.changed_();
    return {};
  }
  bool dir = it->second.dir;
  lk.unlock();
  if (dir) {
    // Only an empty directory goes; its files are deleted one by one.
    std::string leaf;
    auto parent = openParentBeneath(f_.folder_.path, rel, &leaf, false);
    if (parent && ::unlinkat(parent->get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return fail(Error::sys("delete " + f_.abs(rel), errno));
  } else if (auto r = unlinkBeneath(f_.folder_.path, rel); !r) {
    return r;
  }
  f_.requestScan();
  return {};
}

Status FolderFiles::setPinned(const std::string& relIn, bool on) {
  std::string rel = trimSlashes(relIn);
  if (!safeRel(rel)) return fail("bad path");
  std::lock_guard lk(f_.mu_);
  f_.sets_.setPinned(rel, on);
  f_.saveLocalLocked();
  return {};
}

Result<FolderFiles::FreeTargets> FolderFiles::freeTargets(const std::string& relIn) const {
  std::string rel = trimSlashes(relIn);
  if (!rel.empty() && !safeRel(rel)) return fail("bad path");
  FreeTargets t;
  std::string under = rel.empty() ? std::string() : rel + "/";
  std::lock_guard lk(f_.mu_);
  for (auto it = f_.files_.lower_bound(rel); it != f_.files_.end(); ++it) {
    if (!rel.empty() && it->first != rel && !it->first.starts_with(under)) {
      if (it->first > under) break;
      continue;  // a sibling sorting between rel and rel + "/", such as "rel.txt"
    }
    if (!liveFile(it->second) || f_.sets_.isAway(it->first)) continue;
    t.paths.push_back(it->first);
    if (it->second.origin == f_.meOrigin_) t.madeHere = true;
  }
  return t;
}

Result<int> FolderFiles::freeFiles(const std::vector<std::string>& targets, const Index& heldElsewhere) {
  std::unique_lock lk(f_.mu_);
  if (f_.removed_) return fail(errUnsynced());
  int kept = 0;
  for (const auto& rel : targets) {
    FolderState::Refresh r = f_.refreshLocked(rel);
    if (r.look.err || !r.look.exists || r.look.dir || !r.present || !liveFile(r.entry) || f_.sets_.isAway(rel)) continue;
    if (r.entry.origin == f_.meOrigin_) {
      auto held = heldElsewhere.find(rel);
      if (held == heldElsewhere.end() || !sameVersion(r.entry, held->second, f_.settings_.sameTime)) {
        ++kept;
        continue;
      }
    }
    if (!unlinkBeneath(f_.folder_.path, rel)) {
      ++kept;
      continue;
    }
    f_.markAwayLocked(rel);
  }
  f_.bumpLocked();
  f_.saveLocked();
  f_.saveLocalLocked();
  return kept;
}

}  // namespace tdx
