// FilesOnRequest: the engine's side of files kept on request. It finds the
// folder, lists, deletes and pins its files and switches its mode (asking
// the puller for the pulls they call for), fetches an away file from a
// linked device that holds it, and gives back the space of files here.
//
// Owned by the engine; any thread may call it. Every operation runs on the
// caller's thread. fetchMu_ guards the downloads under way only; it is never
// held while another lock is taken or while a peer is spoken to.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/folder/file_item.h"
#include "core/folder/folder.h"
#include "core/kit/clock.h"
#include "core/kit/signal.h"
#include "core/sync/folder_table.h"
#include "core/sync/link_registry.h"
#include "core/sync/peer_table.h"
#include "core/sync/proto.h"
#include "core/sync/puller.h"

namespace tdx {

// Names for a sentence: "", "Ann", "Ann and Ben", "Ann, Ben and Cy".
std::string joinNames(const std::vector<std::string>& names);

// What files on request take of the engine.
struct OnRequestParts {
  const PullSettings& pull;  // opening a "sync" stream
  const ProtoSettings& proto;
  Dur sameTime;
  const Clock& clock;
  FolderTable& folders;
  PeerTable& peers;
  LinkRegistry& links;
  Puller& puller;
  // Records a folder's mode in the shared configuration.
  std::function<Status(const std::string& folderId, bool onRequest)> saveMode;
  // Something the snapshot shows changed; must not block.
  std::function<void()> changed;
};

class FilesOnRequest {
 public:
  explicit FilesOnRequest(OnRequestParts parts) : p_(std::move(parts)) {}
  FilesOnRequest(const FilesOnRequest&) = delete;
  FilesOnRequest& operator=(const FilesOnRequest&) = delete;
  // Takes and at once releases the lock (the hang watchdog's probe).
  void probe() const { std::lock_guard lk(fetchMu_); }

  // The synced folder, or "That folder isn't synced on this device."
  Result<std::shared_ptr<FolderState>> folder(const std::string& folderId) const;
  Result<std::vector<FileItem>> ListFiles(const std::string& folderId, const std::string& dir) const;
  Status DeleteFile(const std::string& folderId, const std::string& rel);
  Status SetPinned(const std::string& folderId, const std::string& rel, bool on);
  Status SetOnRequest(const std::string& folderId, bool on);
  // Brings an away file here from a linked device that holds it; its local path.
  Result<std::string> FetchFile(const std::string& folderId, const std::string& rel);
  // Gives back the space of the files at or beneath rel ("" for all).
  Status RemoveDownload(const std::string& folderId, const std::string& rel);

 private:
  // The devices whose last state lists the folder: the linked ones (prefer
  // first, then by device ID) and the names of the others in that order.
  struct Holders {
    std::vector<std::shared_ptr<LinkInfo>> linked;
    std::vector<std::string> names;  // of the linked ones, for the log
    std::vector<std::string> unlinked;
  };
  Holders holders(const std::string& folderId, const std::string& prefer) const;
  // A session on a new "sync" stream of the link.
  Result<std::unique_ptr<Session>> openSync(LinkInfo& l);
  // Pulls every peer's copy of the folder again, so away files that are
  // wanted now arrive.
  void refetch(const std::string& folderId);
  void setStatus(const std::string& folderId, const std::string& text);
  // Ends the download of key: its waiters go on.
  void fetched(const std::string& key);

  const OnRequestParts p_;
  // Downloads in progress, by folder ID + "/" + path; the signal closes
  // when the download ends.
  mutable std::mutex fetchMu_;  // guards fetching_
  std::map<std::string, std::shared_ptr<Signal>> fetching_;
};

}  // namespace tdx
