// The folder table: the folders this device syncs (their running states)
// and the one status sentence the engine sets for each while it works on it.
//
// Owned by the engine; any thread may call it. mu_ guards the two maps only:
// it is never held while another lock is taken and never while calling into
// a folder, so no caller ever waits on folder work (a scan or a trash copy
// holding a folder's own lock). A folder's state is built before it is
// inserted, and stopped after it is taken out.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/folder/folder.h"
#include "core/sync/peers.h"

namespace tdx {

class FolderTable {
 public:
  // Takes and at once releases the lock (the hang watchdog's probe).
  void probe() const { std::lock_guard lk(mu_); }
  std::shared_ptr<FolderState> get(const std::string& folderId) const;
  bool has(const std::string& folderId) const;
  // Every folder, in ID order.
  std::vector<std::shared_ptr<FolderState>> all() const;
  // Adds a built folder; false (and nothing changes) when its ID is taken.
  bool insert(std::shared_ptr<FolderState> f);
  // Takes the folder out with its status; none when it was not there.
  std::shared_ptr<FolderState> take(const std::string& folderId);
  // What this device advertises of each folder.
  std::vector<FolderInfo> advertised() const;

  // The status sentence the engine set, if any. An empty text clears it; a
  // text for a folder not in the table is dropped when onlyPresent.
  std::optional<std::string> status(const std::string& folderId) const;
  void setStatus(const std::string& folderId, const std::string& text, bool onlyPresent = false);

 private:
  mutable std::mutex mu_;  // guards folders_, status_
  std::map<std::string, std::shared_ptr<FolderState>> folders_;
  std::map<std::string, std::string> status_;
};

}  // namespace tdx
