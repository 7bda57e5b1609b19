// The folder table: which folders this device syncs, the folders other
// devices offer, the one status sentence of each folder, and the device rows.
#include <fmt/format.h>

#include <algorithm>

#include "core/folder/casefold.h"
#include "core/sync/engine.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"

namespace tdx {

namespace {

bool startsWithDir(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path[dir.size()] == '/' || dir == "/");
}

// The first conflict of path with one of folders (given in label order).
std::string conflictWith(const std::string& path, const std::vector<Folder>& folders) {
  std::string p = lowerText(cleanPath(path));
  for (const Folder& f : folders) {
    std::string q = lowerText(cleanPath(f.path));
    if (p == q) return fmt::format("That folder is already synced as \"{}\".", f.label);
    if (startsWithDir(p, q)) return fmt::format("That folder is inside \"{}\", which is already synced.", f.label);
    if (startsWithDir(q, p)) return fmt::format("That folder contains \"{}\", which is already synced.", f.label);
  }
  return {};
}

template <class T, class Label>
void sortByLabel(std::vector<T>& v, Label label) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return lowerText(label(a)) < lowerText(label(b)); });
}

}  // namespace

Json NetFolder::toJson() const {
  Json j = info.toJson();
  j["from"] = from;
  j["from_id"] = fromId;
  j["reachable"] = reachable;
  return j;
}

void Engine::startFolderLocked(const Folder& f) {
  FolderSettings fs = set_.folder;
  fs.clock = &clock_;
  auto state = std::make_shared<FolderState>(dataDir_, id_->ID, [this] {
    kickAll();
    update();
  }, f, fs);
  folders_[f.id] = state;
  state->start();
}

std::vector<std::shared_ptr<FolderState>> Engine::Folders() const {
  std::vector<std::shared_ptr<FolderState>> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, f] : folders_) out.push_back(f);
  }
  sortByLabel(out, [](const auto& f) { return f->label(); });
  return out;
}

bool Engine::HasFolder(const std::string& folderId) const {
  std::lock_guard lk(mu_);
  return folders_.contains(folderId);
}

std::string Engine::pathConflict(const std::string& path) const {
  std::vector<Folder> list;
  for (const auto& f : Folders()) list.push_back(f->folder());
  return conflictWith(path, list);
}

Status Engine::AddFolder(const Folder& f) {
  if (HasFolder(f.id)) return fail("That folder is already synced on this device.");
  if (auto c = pathConflict(f.path); !c.empty()) return fail(c);
  if (!f.path.starts_with("source:")) {
    if (auto r = mkdirAll(f.path, 0755); !r) return r;
  }
  {
    std::lock_guard lk(mu_);
    // Checked again with the append as one step, so two adds of one folder
    // can never leave two records or two running tasks.
    bool configured = std::ranges::any_of(cfg_->folders, [&](const Folder& x) { return x.id == f.id; });
    if (folders_.contains(f.id) || configured) return fail("That folder is already synced on this device.");
    std::vector<Folder> current;
    for (const auto& [id, st] : folders_) current.push_back(st->folder());
    sortByLabel(current, [](const Folder& x) { return x.label; });
    if (auto c = conflictWith(f.path, current); !c.empty()) return fail(c);
    if (stopped_) return fail("engine stopped");

    bool wasNull = cfg_->foldersNull;
    cfg_->folders.push_back(f);
    cfg_->foldersNull = false;
    if (auto saved = cfg_->save(); !saved) {
      // The user is told the add failed; the record must not surface with a later save.
      cfg_->folders.pop_back();
      cfg_->foldersNull = wasNull;
      return saved;
    }
    for (auto& [id, ps] : peers_) ps.synced.erase(f.id);
    if (started_) startFolderLocked(f);
  }
  kickAll();
  update();
  evalAll();
  return {};
}

Status Engine::RemoveFolder(const std::string& folderId) {
  std::shared_ptr<FolderState> gone;
  Status saved;
  {
    std::lock_guard lk(mu_);
    if (auto it = folders_.find(folderId); it != folders_.end()) {
      gone = it->second;
      gone->stop();
      gone->setRemoved();
      folders_.erase(it);
    }
    std::erase_if(cfg_->folders, [&](const Folder& x) { return x.id == folderId; });
    saved = cfg_->save();
    status_.erase(folderId);
  }
  // The ID becomes part of file names: only a safe one may name files to delete.
  if (validFolderId(folderId)) {
    for (const char* ext : {".json", ".root", ".local.json"})
      ::unlink(joinPath(joinPath(dataDir_, "index"), folderId + ext).c_str());
  }
  if (gone) workers_.spawn("folder-end", [gone] { gone->join(); });
  kickAll();
  update();
  return saved;
}

std::vector<NetFolder> Engine::NetworkFolders() const {
  std::vector<NetFolder> out;
  {
    std::lock_guard lk(mu_);
    std::map<std::string, NetFolder> offered;
    for (const auto& [peer, ps] : peers_) {
      if (!ps.state || !devices_.contains(peer)) continue;
      bool linked = links_.contains(peer);
      for (const FolderInfo& fi : ps.state->Folders) {
        if (folders_.contains(fi.ID)) continue;
        auto it = offered.find(fi.ID);
        if (it != offered.end() && (it->second.reachable || !linked)) continue;
        offered[fi.ID] = NetFolder{fi, deviceNameLocked(peer), peer, linked};
      }
    }
    for (auto& [id, nf] : offered) out.push_back(std::move(nf));
  }
  sortByLabel(out, [](const NetFolder& n) { return n.info.Label; });
  return out;
}

std::string Engine::StatusOf(const std::string& folderId) const {
  std::lock_guard lk(mu_);
  if (auto it = status_.find(folderId); it != status_.end()) return it->second;
  if (auto it = folders_.find(folderId); it != folders_.end()) {
    if (auto p = it->second->Problem(); !p.empty()) return p;
  }
  return idleStatusLocked(folderId);
}

std::string Engine::idleStatusLocked(const std::string& folderId) const {
  std::vector<std::string> holders;
  for (const auto& [peer, ps] : peers_) {
    if (!ps.state) continue;
    for (const auto& fi : ps.state->Folders)
      if (fi.ID == folderId) {
        holders.push_back(peer);
        break;
      }
  }
  if (holders.empty()) return "Not on any other computer yet";
  for (const auto& h : holders)
    if (links_.contains(h)) return "Up to date";
  // peers_ is a std::map: holders are already sorted by device ID.
  return "Waiting to reach " + deviceNameLocked(holders.front());
}

void Engine::setStatus(const std::string& folderId, const std::string& text) {
  {
    std::lock_guard lk(mu_);
    if (text.empty())
      status_.erase(folderId);
    else
      status_[folderId] = text;
  }
  update();
}

std::vector<FolderInfo> Engine::advertisedFoldersLocked() const {
  std::vector<FolderInfo> out;
  for (const auto& [id, f] : folders_) {
    auto sum = f->summary();
    out.push_back(FolderInfo{id, f->label(), f->folder().rel, sum.gen, sum.bytes});
  }
  return out;
}

std::map<std::string, std::vector<std::string>> Engine::folderHolders() const {
  std::map<std::string, std::vector<std::string>> out;
  std::lock_guard lk(mu_);
  for (const auto& [peer, ps] : peers_) {
    if (!ps.state) continue;
    for (const FolderInfo& fi : ps.state->Folders) out[fi.ID].push_back(deviceNameLocked(peer));
  }
  return out;
}

}  // namespace tdx
