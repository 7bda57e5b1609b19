// FolderEvents: what a folder's collaborators tell the folder task and the
// folder's owner: a change to announce, a scan to run now or later, a
// journal to fold, a scan ended, and whether the folder is stopping.
//
// Implemented by FolderState. Any thread may call it, with the folder's
// lock held or not, except changed(): the owner's callback may call back
// into the folder, so it never runs under the lock.
#pragma once

namespace tdx {

class FolderEvents {
 public:
  virtual void changed() = 0;
  virtual void requestScan() = 0;
  // A scan once the folder's retryAfter has passed.
  virtual void retryScan() = 0;
  virtual void compactSoon() = 0;
  virtual void scanEnded() = 0;
  virtual bool stopping() const = 0;

 protected:
  ~FolderEvents() = default;
};

}  // namespace tdx
