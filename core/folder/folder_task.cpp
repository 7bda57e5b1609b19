// The folder task: its watcher, the debounce of file-system events, the
// periodic scan, the index's compaction, and the core's own changes told to
// the watcher before they are made.
#include <algorithm>
#include <mutex>

#include "core/folder/folder.h"
#include "core/folder/watcher.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"

namespace tdx {


void FolderState::start() { task_.start("folder-" + folder_.id.substr(0, 8), [this] { run(); }); }

void FolderState::stop() {
  {
    std::lock_guard lk(loopMu_);
    stopping_ = true;
  }
  loopCv_.notify_all();
  stop_.close();
}

void FolderState::join() { task_.join(); }

void FolderState::requestScan() {
  {
    std::lock_guard lk(loopMu_);
    scanReq_ = true;
  }
  loopCv_.notify_all();
}

void FolderState::noteEvent() {
  {
    std::lock_guard lk(loopMu_);
    debounceAt_ = clock_.deadlineAfter(settings_.debounce);
    rearm_ = true;
  }
  loopCv_.notify_all();
}

FolderState::Announced::~Announced() {
  if (folder && !made) folder->withdrawLocked(rel, kind);
}

FolderState::Announced FolderState::announceLocked(const std::string& rel, OwnChange kind) {
  Announced a;
  if (!watcher_) return a;
  std::string dir = parentDir(rel);
  if (dir == ".") dir.clear();
  if (!watcher_->expect(dir, baseName(rel), kind)) return a;
  a.folder = this;
  a.rel = rel;
  a.kind = kind;
  return a;
}

void FolderState::withdrawLocked(const std::string& rel, OwnChange kind) {
  if (!watcher_) return;
  std::string dir = parentDir(rel);
  if (dir == ".") dir.clear();
  watcher_->withdraw(dir, baseName(rel), kind);
}

void FolderState::watchLocked(const std::string& rel) {
  if (watcher_) watcher_->add(abs(rel), rel);
}

void FolderState::run() {
  std::unique_ptr<Watcher> watcher;
  if (!isSource_) {
    auto w = Watcher::open([this] { noteEvent(); }, [this] { requestScan(); });
    if (w) watcher = std::move(*w);
    else logLine("[{}] watcher unavailable: {}", folder_.label, w.error().text());
  }
  {
    std::lock_guard lk(mu_);
    watcher_ = watcher.get();
  }
  scanner_.scan();
  Mono tick = clock_.deadlineAfter(settings_.rescanEvery);
  for (;;) {
    {
      std::unique_lock lk(loopMu_);
      Mono next = std::min({tick, debounceAt_, retryAt_});
      clock_.waitUntil(loopCv_, lk, next, [&] { return stopping_ || scanReq_ || rearm_ || compactReq_; });
      if (stopping_) break;
      rearm_ = false;
      if (compactReq_) {
        compactReq_ = false;
        lk.unlock();
        compact();
        continue;
      }
      Mono now = clock_.mono();
      if (now >= debounceAt_) {
        debounceAt_ = kNoDeadline;
        scanReq_ = true;
      }
      if (now >= retryAt_) {
        retryAt_ = kNoDeadline;
        scanReq_ = true;
      }
      if (now >= tick) {
        tick = clock_.deadlineAfter(settings_.rescanEvery);
        scanReq_ = true;
      }
      if (!scanReq_) continue;
      scanReq_ = false;
    }
    scanner_.scan();
  }
  {
    std::lock_guard lk(mu_);
    watcher_ = nullptr;
  }
}

}  // namespace tdx
