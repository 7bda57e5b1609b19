/*
 * Holds the running folder states and their status sentences in two maps behind one mutex. Lookups
 * hand out shared pointers, so a caller can go on using a folder that another thread has meanwhile
 * taken out of the table. The advertised list is built from a copy of the table, which leaves the
 * mutex free while each folder's summary is read.
 */
#include "core/sync/folder_table.h"

namespace tdx {

std::shared_ptr<FolderState> FolderTable::get(const std::string& folderId) const {
  std::lock_guard lk(mu_);
  auto it = folders_.find(folderId);
  return it == folders_.end() ? nullptr : it->second;
}

bool FolderTable::has(const std::string& folderId) const {
  std::lock_guard lk(mu_);
  return folders_.contains(folderId);
}

std::vector<std::shared_ptr<FolderState>> FolderTable::all() const {
  std::vector<std::shared_ptr<FolderState>> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, f] : folders_) out.push_back(f);
  return out;
}

bool FolderTable::insert(std::shared_ptr<FolderState> f) {
  std::lock_guard lk(mu_);
  // Copied out first: reading the ID in the same call that moves f could find f already empty.
  std::string id = f->folder().id;
  return folders_.emplace(std::move(id), std::move(f)).second;
}

std::shared_ptr<FolderState> FolderTable::take(const std::string& folderId) {
  std::lock_guard lk(mu_);
  // Cleared before the lookup, because setStatus can store a sentence for a folder that is not in
  // the table.
  status_.erase(folderId);
  auto it = folders_.find(folderId);
  if (it == folders_.end()) return nullptr;
  auto f = std::move(it->second);
  folders_.erase(it);
  return f;
}

std::vector<FolderInfo> FolderTable::advertised() const {
  std::vector<FolderInfo> out;
  // The summary has a lock of its own that folder work never holds long.
  for (const auto& f : all()) {
    auto sum = f->summary();
    out.push_back(FolderInfo{f->folder().id, f->folder().label, f->folder().rel, sum.gen, sum.bytes});
  }
  return out;
}

std::optional<std::string> FolderTable::status(const std::string& folderId) const {
  std::lock_guard lk(mu_);
  if (auto it = status_.find(folderId); it != status_.end()) return it->second;
  return std::nullopt;
}

void FolderTable::setStatus(const std::string& folderId, const std::string& text, bool onlyPresent) {
  std::lock_guard lk(mu_);
  if (text.empty())
    status_.erase(folderId);
  else if (!onlyPresent || folders_.contains(folderId))
    status_[folderId] = text;
}

}  // namespace tdx
