// The engine's side of files kept on request: finding the folder, pinning
// and switching the mode (with the pulls they call for), fetching an away
// file from a device that holds it, and giving back the space of files here.
#include <fmt/format.h>

#include <algorithm>

#include "core/folder/source.h"
#include "core/kit/context.h"
#include "core/kit/log.h"
#include "core/sync/engine.h"

namespace tdx {

namespace {

// Whether two index entries of one path are different versions.
bool differs(const Entry& a, const Entry& b, Dur sameTime) {
  // A deleted entry or a directory on either side counts as different, even when both sides agree.
  // Two files are the same version when their sizes are equal and their times lie within sameTime:
  // 10 and 12 bytes differ whatever the times.
  return a.deleted || b.deleted || a.dir || b.dir || a.size != b.size || !closeTimes(a.mtime, b.mtime, sameTime);
}

}  // namespace

std::string joinNames(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string out = names[0];
  // The last name gets " and ", those before it a comma. With three names, i = 1 gives ", Ben" and
  // i = 2 gives " and Cy".
  for (size_t i = 1; i < names.size(); ++i) out += (i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

Result<std::shared_ptr<FolderState>> Engine::folder(const std::string& folderId) const {
  auto f = folders_.get(folderId);
  if (!f) return fail("That folder isn't synced on this device.");
  return f;
}

Result<std::vector<FileItem>> Engine::ListFiles(const std::string& folderId, const std::string& dir) const {
  auto f = folder(folderId);
  if (!f) return fail(f.error());
  return (*f)->listFiles(dir);
}

Status Engine::DeleteFile(const std::string& folderId, const std::string& rel) {
  auto f = folder(folderId);
  if (!f) return fail(f.error());
  return (*f)->deleteFile(rel);
}

Status Engine::SetPinned(const std::string& folderId, const std::string& rel, bool on) {
  auto f = folder(folderId);
  if (!f) return fail(f.error());
  if (auto pinned = (*f)->setPinned(rel, on); !pinned) return pinned;
  // Pinning can make away files wanted, so they have to be pulled. Unpinning calls for no pull.
  if (on) refetch(folderId);
  update();
  return {};
}

Status Engine::SetOnRequest(const std::string& folderId, bool on) {
  auto f = folder(folderId);
  if (!f) return fail(f.error());
  if ((*f)->isSource() && on) return fail("The camera roll is always kept on this device.");
  (*f)->setOnRequest(on);
  // The running folder has already switched when the mode is recorded. The result of the save is
  // kept and returned after the pulls and the update.
  Status saved = withConfig([&](Config& c) {
    for (Folder& x : c.folders)
      if (x.id == folderId) x.onRequest = on;
    return c.save();
  });
  if (!on) refetch(folderId);
  update();
  return saved;
}

void Engine::refetch(const std::string& folderId) {
  // Forgetting comes first, so that the evaluation after it takes up the folder afresh.
  puller_.forgetFolder(folderId);
  evalAll();
}

// With holders A, B and C and prefer C, the order becomes C, A, B: the rotation moves one device
// and keeps the rest sorted. A prefer that is not among the holders changes nothing.
Engine::Holders Engine::holders(const std::string& folderId, const std::string& prefer) const {
  std::vector<std::string> ids;
  for (const auto& [peer, st] : peers_.states())
    if (std::ranges::any_of(st.Folders, [&](const FolderInfo& fi) { return fi.ID == folderId; })) ids.push_back(peer);
  // states() is ordered by device ID; the preferred holder goes first.
  if (auto p = std::ranges::find(ids, prefer); p != ids.end()) std::rotate(ids.begin(), p, p + 1);
  auto names = peers_.names();
  Holders h;
  for (const auto& id : ids) {
    std::string name = names.count(id) ? names[id] : peers_.name(id);
    // The link is looked up once and kept as a shared pointer, so its record stays valid for the
    // caller even if it is unregistered meanwhile.
    if (auto l = links_.get(id)) {
      h.linked.push_back(std::move(l));
      // Grows in step with linked: FetchFile uses one index for both.
      h.names.push_back(std::move(name));
    } else {
      h.unlinked.push_back(std::move(name));
    }
  }
  return h;
}

Result<std::unique_ptr<Session>> Engine::openSync(LinkInfo& l) {
  auto opened = l.link->Open(Context().withTimeout(set_.syncOpen));
  if (!opened) return fail(opened.error());
  auto s = newSession(std::move(*opened), l.peer, set_.proto, clock_);
  s->checkOrigins([this](std::string_view id) { return peers_.isOrigin(id); });
  // Set before the first message, so a peer that stops reading can't hold the caller up for good.
  // On failure the stream is closed here; on success closing the session is up to the caller.
  s->conn().setWriteDeadline(clock_.deadlineAfter(set_.syncHello));
  if (auto w = writeMsg(s->w, openMsg(kKindSync)); !w) {
    s->conn().close();
    return fail(w.error());
  }
  return s;
}

Result<std::string> Engine::FetchFile(const std::string& folderId, const std::string& rel) {
  auto found = folder(folderId);
  if (!found) return fail(found.error());
  std::shared_ptr<FolderState> f = *found;
  if (!safeRel(rel) || f->isSource()) return fail("bad path");
  auto e = f->entry(rel);
  if (!e || e->deleted || e->dir) return fail("That file isn't in this folder any more.");
  // A file that is already here needs no peer, and its path is returned at once.
  if (!f->isAway(rel)) return f->abs(rel);

  const std::string key = folderId + "/" + rel;
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lk(fetchMu_);
    // The search and the registration happen under one lock, so of several callers asking for one
    // file just one finds no entry and becomes the downloader.
    auto it = fetching_.find(key);
    if (it != fetching_.end()) {
      done = it->second;
    } else {
      fetching_[key] = std::make_shared<Signal>();
    }
  }
  if (done) {
    // The first caller downloads; the others share its outcome.
    done->wait();
    // The signal carries no result, so a waiter looks at the file itself to learn how the download
    // ended.
    if (!f->isAway(rel)) return f->abs(rel);
    return fail("The file couldn't be downloaded. Try again.");
  }
  // Runs on each return after it is set up, so waiters are released on failure too. It refers to
  // key and folderId, which outlive it. The entry is erased before the signal closes: a caller
  // arriving in between starts a download of its own instead of taking up one that has ended.
  struct Finish {
    Engine& eng;
    const std::string& key;
    const std::string& folderId;
    ~Finish() {
      eng.setStatus(folderId, "");
      std::shared_ptr<Signal> sig;
      {
        std::lock_guard lk(eng.fetchMu_);
        auto it = eng.fetching_.find(key);
        if (it != eng.fetching_.end()) {
          sig = std::move(it->second);
          eng.fetching_.erase(it);
        }
      }
      if (sig) sig->close();
    }
  };

  // The device named as the entry's origin is tried first if it is linked.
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
      // Size and time come from the sender's header, since they describe the bytes about to
      // arrive. The other fields stay as in the entry read at the start.
      Entry in = *e;
      in.size = hdr.size;
      in.mtime = hdr.mtime;
      ByteSource src = [&body](void* buf, size_t n) { return body.read(buf, n); };
      return f->receive(rel, src, in);
    });
    (*s)->close();
    if (!got) {
      logLine("[{}] fetch {} from {}: {}", f->label(), rel, h.names[i], got.error().text());
      last = got.error();
      continue;
    }
    // A transfer without an error is not yet proof that the file is here. If it is still away, the
    // next holder is tried.
    if (!f->isAway(rel)) {
      kickAll();
      return f->abs(rel);
    }
  }
  if (!h.linked.empty()) {
    // The last recorded error decides the sentence. If the first device drops the connection and
    // the second answers with another kind of error, the user reads the second message.
    if (last && isConnError(*last)) return fail("The connection dropped while downloading. Try again.");
    return fail("None of your devices that are on has this version of the file. It comes once the device that changed it is on.");
  }
  // Reached when no holder is linked, so the names tell the user which device to turn on.
  if (h.unlinked.size() == 1) return fail(fmt::format("This file is on {}, which isn't on right now.", h.unlinked[0]));
  if (h.unlinked.size() > 1)
    return fail(fmt::format("This file is on {}, and none of them is on right now.", joinNames(h.unlinked)));
  return fail("None of your other devices has this folder now.");
}

Status Engine::RemoveDownload(const std::string& folderId, const std::string& rel) {
  auto found = folder(folderId);
  if (!found) return fail(found.error());
  std::shared_ptr<FolderState> f = *found;
  auto listed = f->freeTargets(rel);
  if (!listed) return fail(listed.error());
  const auto& targets = *listed;
  if (!f->onRequest())
    return fail("Every file in this folder is kept on this device. Choose Files on Request for the folder first.");
  // Nothing to free counts as success.
  if (targets.paths.empty()) return {};

  Index held;
  // Without madeHere no peer is asked, and freeFiles gets an empty index.
  if (targets.madeHere) {
    const Dur sameTime = set_.folder.sameTime;
    for (const auto& l : holders(folderId, "").linked) {
      auto s = openSync(*l);
      // A device that can't be opened or gives no index adds nothing to held, and the remaining
      // ones are still asked.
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
  auto kept = f->freeFiles(targets.paths, held);
  if (!kept) return fail(kept.error());
  // Comes before the count is judged, because some files may have been freed even when others
  // stay.
  update();
  if (*kept == 0) return {};
  // This sentence speaks of one file, so it fits when a single target was asked for and kept. One
  // kept out of five takes the counted form below.
  if (*kept == 1 && targets.paths.size() == 1)
    return fail("This file was changed on this device and isn't on another device that is on yet, so it stays here for now.");
  return fail(fmt::format(
      "{} files were changed on this device and aren't on another device that is on yet, so they stay here for now.",
      *kept));
}

}  // namespace tdx
