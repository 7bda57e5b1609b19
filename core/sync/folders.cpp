// The engine's folder operations: adding and removing a folder, the folders
// other devices offer, and the one status sentence of each folder.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "core/folder/casefold.h"
#include "core/folder/safety.h"
#include "core/sync/engine.h"
#include "core/sync/engine_settings.h"
#include "core/kit/clean_path.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"
#include "core/kit/json.h"

namespace tdx {

namespace {

// The first conflict of path with one of folders (given in label order).
std::string conflictWith(const CleanPath& path, const std::vector<Folder>& folders) {
  for (const Folder& f : folders) {
    CleanPath q(f.path);
    bool inside = sameOrInside(q, path), contains = sameOrInside(path, q);
    if (inside && contains) return fmt::format("That folder is already synced as \"{}\".", f.label);
    if (inside) return fmt::format("That folder is inside \"{}\", which is already synced.", f.label);
    if (contains) return fmt::format("That folder contains \"{}\", which is already synced.", f.label);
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

std::shared_ptr<FolderState> Engine::buildFolder(const Folder& f) {
  FolderSettings fs = set_.folder;
  fs.clock = &clock_;
  return std::make_shared<FolderState>(dataDir_, id_->id, [this] {
    kickAll();
    update();
  }, f, fs);
}

std::vector<std::shared_ptr<FolderState>> Engine::Folders() const {
  std::vector<std::shared_ptr<FolderState>> out = folders_.all();
  sortByLabel(out, [](const auto& f) { return f->folder().label; });
  return out;
}

std::string Engine::pathConflict(const CleanPath& path) const {
  std::vector<Folder> list;
  for (const auto& f : Folders()) list.push_back(f->folder());
  return conflictWith(path, list);
}

Status Engine::AddFolder(const Folder& f) {
  const CleanPath path(f.path);
  // Why f may not be added next to the folders here. REQUIRES: mu_.
  auto refusal = [&]() -> std::string {
    bool configured = std::ranges::any_of(cfg_->folders, [&](const Folder& x) { return x.id == f.id; });
    if (folders_.has(f.id) || configured) return "That folder is already synced on this device.";
    std::vector<Folder> current;
    for (const auto& st : folders_.all()) current.push_back(st->folder());
    sortByLabel(current, [](const Folder& x) { return x.label; });
    return conflictWith(path, current);
  };
  {
    std::lock_guard lk(mu_);
    if (auto no = refusal(); !no.empty()) return fail(no);
  }
  if (!f.path.starts_with("source:")) {
    if (auto r = mkdirAll(f.path, 0755); !r) return r;
  }
  // Built before the main lock is taken (reading the index and probing the
  // file system are folder work); dropped unstarted when the add fails or
  // the engine has not started yet (Start builds it then).
  auto state = buildFolder(f);
  {
    std::lock_guard lk(mu_);
    // Checked again with the append as one step, so two adds of one folder
    // can never leave two records or two running tasks.
    if (auto no = refusal(); !no.empty()) return fail(no);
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
    puller_.forgetFolder(f.id);
    if (started_ && folders_.insert(state)) state->start();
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
    gone = folders_.take(folderId);
    std::erase_if(cfg_->folders, [&](const Folder& x) { return x.id == folderId; });
    saved = cfg_->save();
  }
  // Stopped after it left the table: marking it removed waits for a scan or
  // a trash move in progress, which must not hold the main lock up.
  if (gone) {
    gone->stop();
    gone->setRemoved();
  }
  removeFolderData(dataDir_, folderId);
  if (gone) folderEnds_.spawn("folder-end", [gone] { gone->join(); });
  kickAll();
  update();
  return saved;
}

std::vector<NetFolder> Engine::NetworkFolders() const {
  std::vector<NetFolder> out;
  std::map<std::string, NetFolder> offered;
  auto names = peers_.names();
  for (const auto& [peer, st] : peers_.states(true)) {
    bool linked = links_.has(peer);
    for (const FolderInfo& fi : st.folders) {
      if (folders_.has(fi.id)) continue;
      auto it = offered.find(fi.id);
      if (it != offered.end() && (it->second.reachable || !linked)) continue;
      offered[fi.id] = NetFolder{fi, names[peer], peer, linked};
    }
  }
  for (auto& [id, nf] : offered) out.push_back(std::move(nf));
  sortByLabel(out, [](const NetFolder& n) { return n.info.label; });
  return out;
}

std::string Engine::StatusOf(const std::string& folderId) const {
  if (auto text = folders_.status(folderId)) return *text;
  if (auto f = folders_.get(folderId)) {
    if (auto p = f->summary().problem; !p.empty()) return p;
  }
  return idleStatus(folderId);
}

std::string Engine::idleStatus(const std::string& folderId) const {
  std::vector<std::string> holders;
  for (const auto& [peer, st] : peers_.states()) {
    for (const auto& fi : st.folders)
      if (fi.id == folderId) {
        holders.push_back(peer);
        break;
      }
  }
  if (holders.empty()) return "Not on any other computer yet";
  for (const auto& h : holders)
    if (links_.has(h)) return "Up to date";
  // states() is a std::map: holders are already sorted by device ID.
  return "Waiting to reach " + deviceName(holders.front());
}

std::map<std::string, std::vector<std::string>> Engine::folderHolders() const {
  std::map<std::string, std::vector<std::string>> out;
  auto names = peers_.names();
  for (const auto& [peer, st] : peers_.states())
    for (const FolderInfo& fi : st.folders) out[fi.id].push_back(names[peer]);
  return out;
}

}  // namespace tdx
