// The folder task: its watcher, the debounce of file-system events, the
// periodic scan, the index's compaction, and what the collaborators tell it.
#include <algorithm>
#include <mutex>

#include "core/folder/folder.h"
#include "core/folder/folder_disk.h"
#include "core/folder/folder_index.h"
#include "core/folder/scanner.h"
#include "core/folder/watcher.h"
#include "core/id/config.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"

namespace tdx {

void FolderState::start() { task_.start("folder-" + folder_.id.substr(0, 8), [this] { run(); }); }

void FolderState::stop() {
  {
    // Setting the flag under loopMu_ keeps the wakeup from falling between run's check of its
    // conditions and its sleep.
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

// Each event moves the deadline out again: with a 400 ms debounce, events at 0 and 300 ms give one
// scan at 700 ms. The periodic tick still scans during a steady stream.
void FolderState::noteEvent() {
  {
    std::lock_guard lk(loopMu_);
    debounceAt_ = clock_.deadlineAfter(settings_.debounce);
    rearm_ = true;
  }
  loopCv_.notify_all();
}

void FolderState::changed() {
  if (changed_) changed_();
}

void FolderState::retryScan() {
  {
    std::lock_guard lk(loopMu_);
    // The earlier deadline wins, so repeated retries cannot postpone a scan already due.
    retryAt_ = std::min(retryAt_, clock_.deadlineAfter(settings_.retryAfter));
    rearm_ = true;
  }
  loopCv_.notify_all();
}

// FolderIndex calls this with the folder's lock held, so it only leaves a request for run.
void FolderState::compactSoon() {
  {
    std::lock_guard lk(loopMu_);
    compactReq_ = true;
  }
  loopCv_.notify_all();
}

void FolderState::scan() { scanner_->scan(); }

void FolderState::scanEnded() { scanned_.close(); }

bool FolderState::stopping() const { return stopping_.load(std::memory_order_relaxed); }

void FolderState::run() {
  std::unique_ptr<Watcher> watcher;
  // Without a watcher, scans come from the tick, retries and requests.
  if (!isSource_) {
    auto w = Watcher::open([this] { noteEvent(); }, [this] { requestScan(); });
    if (w) watcher = std::move(*w);
    else logLine("[{}] watcher unavailable: {}", folder_.label, w.error().text());
  }
  {
    std::lock_guard lk(mu_);
    disk_->setWatcher(watcher.get());
  }
  scan();
  Mono tick = clock_.deadlineAfter(settings_.rescanEvery);
  for (;;) {
    {
      std::unique_lock lk(loopMu_);
      Mono next = std::min({tick, debounceAt_, retryAt_});
      clock_.waitUntil(loopCv_, lk, next, [&] { return stopping_ || scanReq_ || rearm_ || compactReq_; });
      if (stopping_) break;
      // rearm_ only wakes the wait so that next is computed from the moved deadlines.
      rearm_ = false;
      if (compactReq_) {
        compactReq_ = false;
        // Compaction needs the folder's lock, which compactSoon's callers hold while taking
        // loopMu_; holding both here in the opposite order could deadlock.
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
      // Cleared before the scan, so a request arriving during it causes another.
      scanReq_ = false;
    }
    scan();
  }
  {
    // The disk drops its pointer before the watcher is destroyed on return.
    std::lock_guard lk(mu_);
    disk_->setWatcher(nullptr);
  }
}

}  // namespace tdx
