// Files kept on request: the away and pinned sets with their state file,
// the decisions the pull asks for, listing a folder level by level, and
// deleting, pinning and freeing files. Disk work resolves every path beneath
// the folder's root without following a link, like the rest of the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

bool sameVersion(const Entry& a, const Entry& b, Dur sameTime) {
  return liveFile(a) && liveFile(b) && a.size == b.size && closeTimes(a.mtime, b.mtime, sameTime);
}

void FileItem::appendJson(std::string& out) const {
  out += "{\"name\":";
  appendJsonString(out, name);
  out += ",\"rel\":";
  appendJsonString(out, rel);
  if (dir) out += ",\"dir\":true";
  if (size != 0) {
    out += ",\"size\":";
    appendJsonInt(out, size);
  }
  if (mtime != 0) {
    out += ",\"mtime\":";
    appendJsonInt(out, mtime);
  }
  out += here ? ",\"here\":true" : ",\"here\":false";
  if (pinned) out += ",\"pinned\":true";
  if (files != 0) {
    out += ",\"files\":";
    appendJsonInt(out, files);
  }
  if (away != 0) {
    out += ",\"away\":";
    appendJsonInt(out, away);
  }
  out += '}';
}

std::string encodeFileItems(const std::vector<FileItem>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    items[i].appendJson(out);
  }
  out += ']';
  return out;
}

// --- the sets and their file ---------------------------------------------

void FolderState::loadLocal() {
  sets_.load([&](const std::string& rel) { markAwayLocked(rel); });
}

void FolderState::saveLocalLocked() {
  sets_.nextGen();
  publishLocked();
  if (!removed_) sets_.write();
}

void FolderState::markAwayLocked(const std::string& rel) {
  auto it = files_.find(rel);
  if (it != files_.end() && liveFile(it->second)) sets_.markAway(rel, it->second.size);
}

void FolderState::unmarkAwayLocked(const std::string& rel) {
  auto it = files_.find(rel);
  bool live = it != files_.end() && liveFile(it->second);
  if (sets_.unmarkAway(rel, live ? std::optional<int64_t>(it->second.size) : std::nullopt)) saveLocalLocked();
}

bool FolderState::onRequest() const {
  std::lock_guard lk(mu_);
  return sets_.onRequest();
}

void FolderState::setOnRequest(bool on) {
  std::lock_guard lk(mu_);
  sets_.setOnRequest(on && !isSource_);
  publishLocked();
}

bool FolderState::isAway(const std::string& rel) const {
  std::lock_guard lk(mu_);
  return sets_.isAway(rel);
}

// --- what the pull and the server ask --------------------------------------

Index FolderState::servedSnapshot() const {
  std::lock_guard lk(mu_);
  Index out = files_;
  for (const auto& rel : sets_.away()) out.erase(rel);
  return out;
}

bool FolderState::skipDownload(const std::string& rel) const {
  std::lock_guard lk(mu_);
  if (sets_.keeps(rel)) return false;
  auto it = files_.find(rel);
  // An earlier version here keeps receiving new ones.
  return !(it != files_.end() && liveFile(it->second) && !sets_.isAway(rel));
}

Status FolderState::recordAway(const std::string& rel, const Entry& remote) {
  std::lock_guard lk(mu_);
  if (removed_) return fail(errUnsynced());
  auto it = files_.find(rel);
  bool present = it != files_.end();
  if (!wants(present ? it->second : Entry{}, remote, present, settings_.sameTime)) return {};
  Look l = look(rel);
  if (l.err) return fail(*l.err);
  if (l.exists) return {};
  Entry stored = remote;
  stored.seen = 0;
  putLocked(rel, stored);
  markAwayLocked(rel);
  dirty_ = true;
  saveLocalLocked();
  return {};
}

bool FolderState::awayWanted(const std::string& rel, const Entry& remote) const {
  std::lock_guard lk(mu_);
  return awayWantedLocked(rel, remote);
}

bool FolderState::awayWantedLocked(const std::string& rel, const Entry& remote) const {
  if (!sets_.isAway(rel) || !sets_.keeps(rel)) return false;
  auto it = files_.find(rel);
  return it != files_.end() && sameVersion(it->second, remote, settings_.sameTime);
}

// --- listing -----------------------------------------------------------------

Result<std::vector<FileItem>> FolderState::listFiles(const std::string& dirIn) const {
  std::string dir = trimSlashes(dirIn);
  if (!dir.empty() && !safeRel(dir)) return fail("bad path");
  std::string prefix = dir.empty() ? std::string() : dir + "/";
  std::map<std::string, FileItem> rows;
  {
    std::lock_guard lk(mu_);
    for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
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
        r.pinned = sets_.pinned(r.rel);
      }
      bool away = !e.dir && sets_.isAway(it->first);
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

std::vector<std::string> FolderState::listedDirs() const {
  std::set<std::string> dirs{""};
  {
    std::lock_guard lk(mu_);
    for (const auto& [rel, e] : files_) {
      if (e.deleted) continue;
      for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        dirs.insert(rel.substr(0, slash));
      if (e.dir) dirs.insert(rel);
    }
  }
  return {dirs.begin(), dirs.end()};
}

// --- deleting, pinning, freeing ------------------------------------------------

Status FolderState::deleteFile(const std::string& rel) {
  if (!safeRel(rel) || isSource_) return fail("bad path");
  std::unique_lock lk(mu_);
  auto it = files_.find(rel);
  if (it == files_.end() || it->second.deleted) return {};
  if (sets_.isAway(rel)) {
    Entry gone;
    gone.deleted = true;
    gone.mtime = unixNanos(clock_.now());
    gone.origin = meOrigin_;
    unmarkAwayLocked(rel);
    putLocked(rel, gone);
    bumpLocked();
    saveLocked();
    lk.unlock();
    if (changed_) changed_();
    return {};
  }
  bool dir = it->second.dir;
  lk.unlock();
  if (dir) {
    // Only an empty directory goes; its files are deleted one by one.
    std::string leaf;
    auto parent = openParentBeneath(folder_.path, rel, &leaf, false);
    if (parent && ::unlinkat(parent->get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return fail(Error::sys("delete " + abs(rel), errno));
  } else if (auto r = unlinkBeneath(folder_.path, rel); !r) {
    return r;
  }
  requestScan();
  return {};
}

Status FolderState::setPinned(const std::string& relIn, bool on) {
  std::string rel = trimSlashes(relIn);
  if (!safeRel(rel)) return fail("bad path");
  std::lock_guard lk(mu_);
  sets_.setPinned(rel, on);
  saveLocalLocked();
  return {};
}

Result<FolderState::FreeTargets> FolderState::freeTargets(const std::string& relIn) const {
  std::string rel = trimSlashes(relIn);
  if (!rel.empty() && !safeRel(rel)) return fail("bad path");
  FreeTargets t;
  std::string under = rel.empty() ? std::string() : rel + "/";
  std::lock_guard lk(mu_);
  for (auto it = files_.lower_bound(rel); it != files_.end(); ++it) {
    if (!rel.empty() && it->first != rel && !it->first.starts_with(under)) {
      if (it->first > under) break;
      continue;  // a sibling sorting between rel and rel + "/", such as "rel.txt"
    }
    if (!liveFile(it->second) || sets_.isAway(it->first)) continue;
    t.paths.push_back(it->first);
    if (it->second.origin == meOrigin_) t.madeHere = true;
  }
  return t;
}

Result<int> FolderState::freeFiles(const std::vector<std::string>& targets, const Index& heldElsewhere) {
  std::unique_lock lk(mu_);
  if (removed_) return fail(errUnsynced());
  int kept = 0;
  for (const auto& rel : targets) {
    Refresh r = refreshLocked(rel);
    if (r.look.err || !r.look.exists || r.look.dir || !r.present || !liveFile(r.entry) || sets_.isAway(rel)) continue;
    if (r.entry.origin == meOrigin_) {
      auto held = heldElsewhere.find(rel);
      if (held == heldElsewhere.end() || !sameVersion(r.entry, held->second, settings_.sameTime)) {
        ++kept;
        continue;
      }
    }
    if (!unlinkBeneath(folder_.path, rel)) {
      ++kept;
      continue;
    }
    markAwayLocked(rel);
  }
  bumpLocked();
  saveLocked();
  saveLocalLocked();
  return kept;
}

}  // namespace tdx
