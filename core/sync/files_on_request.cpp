// Files kept on request, the engine's side: finding the folder, pinning and
// switching the mode (with the pulls they call for), fetching an away file
// from a device that holds it, and giving back the space of files here.
#include "core/sync/files_on_request.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/folder/source.h"
#include "core/kit/context.h"
#include "core/kit/log.h"
#include "core/folder/arrivals.h"
#include "core/folder/folder_files.h"

namespace tdx {

namespace {

// Whether two index entries of one path are different versions.
bool differs(const Entry& a, const Entry& b, Dur sameTime) {
  // Tombstones and directories never match, not even one another: only two live files with equal
  // size and modification times within sameTime count as the same version.
  return a.deleted || b.deleted || a.dir || b.dir || a.size != b.size || !closeTimes(a.mtime, b.mtime, sameTime);
}

}  // namespace

// One name stands alone, two give "A and B", three give "A, B and C"; an empty list gives an empty
// string.
std::string joinNames(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string out = names[0];
  for (size_t i = 1; i < names.size(); ++i) out += (i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

// The shared pointer keeps the folder's state alive for the caller even if the folder leaves the
// table meanwhile.
Result<std::shared_ptr<FolderState>> FilesOnRequest::folder(const std::string& folderId) const {
  auto f = p_.folders.get(folderId);
  if (!f) return fail("That folder isn't synced on this device.");
  return f;
}

Result<std::vector<FileItem>> FilesOnRequest::ListFiles(const std::string& folderId, const std::string& dir) const {
  auto f = folder(folderId);
  if (!f) return fail(f.error());
  return (*f)->files().listFiles(dir);
}

Status FilesOnRequest::DeleteFile(const std::string& folderId, const std::string& rel) {
  auto f = folder(folderId);
  if (!f) return fail(f.error());
  return (*f)->files().deleteFile(rel);
}

Status FilesOnRequest::SetPinned(const std::string& folderId, const std::string& rel, bool on) {
  auto f = folder(folderId);
  if (!f) return fail(f.error());
  if (auto pinned = (*f)->files().setPinned(rel, on); !pinned) return pinned;
  // Only pinning calls for pulls, since it can ask for content that is not here; unpinning fetches
  // nothing.
  if (on) refetch(folderId);
  p_.changed();
  return {};
}

Status FilesOnRequest::SetOnRequest(const std::string& folderId, bool on) {
  auto f = folder(folderId);
  if (!f) return fail(f.error());
  if ((*f)->isSource() && on) return fail("The camera roll is always kept on this device.");
  (*f)->files().setOnRequest(on);
  // The running folder has already switched when the mode is saved. A failed save is therefore
  // returned only at the end, after the pulls and the change notice that the new mode needs.
  Status saved = p_.saveMode(folderId, on);
  if (!on) refetch(folderId);
  p_.changed();
  return saved;
}

// Shared by pinning and by leaving on-request mode. The puller forgets the folder before the
// evaluation, so that the evaluation does not run against what it remembered.
void FilesOnRequest::refetch(const std::string& folderId) {
  p_.puller.forgetFolder(folderId);
  p_.puller.evalAll();
}

void FilesOnRequest::setStatus(const std::string& folderId, const std::string& text) {
  p_.folders.setStatus(folderId, text);
  p_.changed();
}

// Ends the fetch registered under key. The entry goes before the signal closes, so a caller
// arriving later starts a new download instead of joining a finished one. Waiters hold their own
// reference to the signal, and it closes outside the lock.
void FilesOnRequest::fetched(const std::string& key) {
  std::shared_ptr<Signal> sig;
  {
    std::lock_guard lk(fetchMu_);
    auto it = fetching_.find(key);
    if (it != fetching_.end()) {
      sig = std::move(it->second);
      fetching_.erase(it);
    }
  }
  if (sig) sig->close();
}

// Splits the peers whose last known state lists the folder into linked and unlinked ones. names
// runs parallel to linked, index for index, which FetchFile relies on when it logs; unlinked holds
// display names only.
FilesOnRequest::Holders FilesOnRequest::holders(const std::string& folderId, const std::string& prefer) const {
  std::vector<std::string> ids;
  for (const auto& [peer, st] : p_.peers.states())
    if (std::ranges::any_of(st.folders, [&](const FolderInfo& fi) { return fi.id == folderId; })) ids.push_back(peer);
  // states() is ordered by device ID; the preferred holder goes first.
  if (auto p = std::ranges::find(ids, prefer); p != ids.end()) std::rotate(ids.begin(), p, p + 1);
  auto names = p_.peers.names();
  Holders h;
  for (const auto& id : ids) {
    std::string name = names.count(id) ? names[id] : p_.peers.name(id);
    if (auto l = p_.links.get(id)) {
      h.linked.push_back(std::move(l));
      h.names.push_back(std::move(name));
    } else {
      h.unlinked.push_back(std::move(name));
    }
  }
  return h;
}

// Opens a stream on the link and announces it as a sync stream, with separate limits for opening
// and for that first write. On success the caller must close the session; on a failed write it is
// closed here. The origin check refers to the peer table, which must outlive the session.
Result<std::unique_ptr<Session>> FilesOnRequest::openSync(LinkInfo& l) {
  auto opened = l.link->Open(Context().withTimeout(p_.pull.syncOpen));
  if (!opened) return fail(opened.error());
  auto s = newSession(std::move(*opened), l.peer, p_.proto, p_.clock);
  s->checkOrigins([&peers = p_.peers](std::string_view id) { return peers.isOrigin(id); });
  s->conn().setWriteDeadline(p_.clock.deadlineAfter(p_.pull.syncHello));
  if (auto w = writeMsg(s->w, openMsg(StreamKind::Sync)); !w) {
    s->conn().close();
    return fail(w.error());
  }
  return s;
}

// Returns the local path once the content is here, downloading it first if it is away. Concurrent
// calls for one file share a single download, and holders are tried in turn until one delivers.
Result<std::string> FilesOnRequest::FetchFile(const std::string& folderId, const std::string& rel) {
  auto found = folder(folderId);
  if (!found) return fail(found.error());
  std::shared_ptr<FolderState> f = *found;
  if (!safeRel(rel) || f->isSource()) return fail("bad path");
  auto e = f->entry(rel);
  if (!e || e->deleted || e->dir) return fail("That file isn't in this folder any more.");
  if (!f->files().isAway(rel)) return joinPath(f->folder().path, rel);

  const std::string key = folderId + "/" + rel;
  std::shared_ptr<Signal> done;
  {
    // Lookup and insertion happen under one lock, so exactly one caller finds no entry and becomes
    // the downloader.
    std::lock_guard lk(fetchMu_);
    auto it = fetching_.find(key);
    if (it != fetching_.end()) {
      done = it->second;
    } else {
      fetching_[key] = std::make_shared<Signal>();
    }
  }
  // The wait must be outside fetchMu_, because fetched() takes that lock before it closes the
  // signal. The signal carries no result, so each waiter checks whether the file is still away.
  if (done) {
    // The first caller downloads; the others share its outcome.
    done->wait();
    if (!f->files().isAway(rel)) return joinPath(f->folder().path, rel);
    return fail("The file couldn't be downloaded. Try again.");
  }
  // Runs on every return below, success or failure, clearing the status and then waking the
  // waiters. Without it they would wait forever. Its references are to key and folderId, which
  // outlive it.
  struct Finish {
    FilesOnRequest& self;
    const std::string& key;
    const std::string& folderId;
    ~Finish() {
      self.setStatus(folderId, "");
      self.fetched(key);
    }
  };

  // The device the entry names as its origin is asked first, as the likeliest to have this
  // version.
  Holders h = holders(folderId, e->origin.str());
  setStatus(folderId, "Downloading " + baseName(rel));
  Finish finish{*this, key, folderId};
  std::optional<Error> last;
  for (size_t i = 0; i < h.linked.size(); ++i) {
    auto s = openSync(*h.linked[i]);
    if (!s) {
      last = s.error();
      continue;
    }
    Status got = (*s)->getFile(folderId, rel, [&](const Entry& hdr, Reader& body) -> Status {
      // The size and time come from the header the holder sent, so they describe the bytes that
      // follow; the other fields stay those of the local entry.
      Entry in = *e;
      in.size = hdr.size;
      in.mtime = hdr.mtime;
      // src borrows body, so it is usable only within this callback.
      ByteSource src = [&body](void* buf, size_t n) { return body.read(buf, n); };
      return f->arrivals().receive(rel, src, in);
    });
    (*s)->close();
    if (!got) {
      logLine("[{}] fetch {} from {}: {}", f->folder().label, rel, h.names[i], got.error().text());
      last = got.error();
      continue;
    }
    // A transfer without an error is not enough: if the file still counts as away, the next holder
    // is tried.
    if (!f->files().isAway(rel)) {
      p_.links.kickAll();
      return joinPath(f->folder().path, rel);
    }
  }
  // Reached when no linked holder delivered. The connection message depends on the last error
  // recorded; the cases below apply only when no holder is linked at all.
  if (!h.linked.empty()) {
    if (last && isConnError(*last)) return fail("The connection dropped while downloading. Try again.");
    return fail("None of your devices that are on has this version of the file. It comes once the device that changed it is on.");
  }
  if (h.unlinked.size() == 1) return fail(fmt::format("This file is on {}, which isn't on right now.", h.unlinked[0]));
  if (h.unlinked.size() > 1)
    return fail(fmt::format("This file is on {}, and none of them is on right now.", joinNames(h.unlinked)));
  return fail("None of your other devices has this folder now.");
}

// Frees the local content of the targets under rel. Files changed on this device need proof that
// another linked device has them, so the holders' indexes are collected first and handed to
// freeFiles.
Status FilesOnRequest::RemoveDownload(const std::string& folderId, const std::string& rel) {
  auto found = folder(folderId);
  if (!found) return fail(found.error());
  std::shared_ptr<FolderState> f = *found;
  auto listed = f->files().freeTargets(rel);
  if (!listed) return fail(listed.error());
  const auto& targets = *listed;
  if (!f->files().onRequest())
    return fail("Every file in this folder is kept on this device. Choose Files on Request for the folder first.");
  if (targets.paths.empty()) return {};

  Index held;
  // Peers are asked only if some target was made here; otherwise held stays empty and no stream is
  // opened.
  if (targets.madeHere) {
    const Dur sameTime = p_.sameTime;
    for (const auto& l : holders(folderId, "").linked) {
      auto s = openSync(*l);
      // A holder that cannot be reached or gives no index is skipped, and simply adds nothing to
      // held.
      if (!s) continue;
      auto idx = (*s)->getIndex(folderId);
      (*s)->close();
      if (!idx) continue;
      for (auto& [path, entry] : *idx) {
        auto it = held.find(path);
        if (it == held.end()) held.emplace(path, entry);
        else if (differs(it->second, entry, sameTime)) it->second = entry;
      }
    }
  }
  auto kept = f->files().freeFiles(targets.paths, held);
  if (!kept) return fail(kept.error());
  // Sent before the count is examined, since some files may have been freed even when others stay
  // and the call returns an error.
  p_.changed();
  if (*kept == 0) return {};
  if (*kept == 1 && targets.paths.size() == 1)
    return fail("This file was changed on this device and isn't on another device that is on yet, so it stays here for now.");
  return fail(fmt::format(
      "{} files were changed on this device and aren't on another device that is on yet, so they stay here for now.",
      *kept));
}

}  // namespace tdx
