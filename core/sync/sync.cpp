// Pulling a peer's changes (jobs, workers, back-off, the pull itself),
// serving a peer's pulls, and the peer cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/folder/casefold.h"
#include "core/sync/engine.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"

namespace tdx {

namespace {

// A duration with unit letters, as "10s" or "2m40s".
std::string durText(Dur d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  int64_t s = ms / 1000;
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  if (ms % 1000)
    out += fmt::format("{}.{:03}s", s % 60, ms % 1000);
  else if (s % 60 || s < 60)
    out += std::to_string(s % 60) + "s";
  return out;
}

Msg errMsg(const char* text) {
  Msg m;
  m.Type = "err";
  m.Err = text;
  return m;
}

}  // namespace

bool isConnError(const Error& e) {
  return e.is(Kind::Timeout) || e.is(Kind::Closed) || e.is(Kind::Connection) || e.is(Kind::Transfer);
}

// --- scheduling ---------------------------------------------------------------

void Engine::evalAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, ps] : peers_) ids.push_back(id);
  }
  for (const auto& id : ids) evalPeer(id);
}

int64_t Engine::syncedGen(const std::string& peer, const std::string& folder) const {
  std::lock_guard lk(mu_);
  auto p = peers_.find(peer);
  if (p == peers_.end()) return 0;
  auto s = p->second.synced.find(folder);
  return s == p->second.synced.end() ? 0 : s->second;
}

void Engine::evalPeer(const std::string& peer) {
  std::vector<Job> jobs;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    auto it = peers_.find(peer);
    if (it == peers_.end() || !it->second.state || !links_.contains(peer)) return;
    PeerRecord& ps = it->second;
    if (ps.failUntil > clock_.mono()) {
      // A timer left from before a new link reset the back-off would fire
      // too late: a sooner one replaces it (the old one then finds nothing).
      Mono due = ps.failUntil + set_.retrySlack;
      if (ps.retry == 0 || ps.retryAt > due) {
        auto mine = std::make_shared<uint64_t>(0);
        *mine = timers_.after(due - clock_.mono(), [this, peer, mine] {
          {
            std::lock_guard lk2(mu_);
            if (auto p = peers_.find(peer); p != peers_.end() && p->second.retry == *mine) p->second.retry = 0;
          }
          evalPeer(peer);
        });
        ps.retry = *mine;
        ps.retryAt = due;
      }
      return;
    }
    for (const FolderInfo& fi : ps.state->Folders) {
      if (!folders_.contains(fi.ID)) continue;
      auto s = ps.synced.find(fi.ID);
      int64_t have = s == ps.synced.end() ? 0 : s->second;
      if (fi.Gen != have) jobs.push_back({peer, fi.ID, fi.Gen});
    }
  }
  for (const Job& j : jobs) enqueue(j.peer, j.folder, j.gen);
}

void Engine::enqueue(const std::string& peer, const std::string& folder, int64_t gen) {
  if (halted_) return;
  std::string key = peer + "|" + folder;
  {
    std::lock_guard lk(jobMu_);
    pending_[key] = Job{peer, folder, gen};
    if (running_[key]) return;
    running_[key] = true;
  }
  workers_.spawn("sync", [this, key] { syncWorker(key); });
}

void Engine::syncWorker(const std::string& key) {
  for (;;) {
    Job j;
    {
      std::lock_guard lk(jobMu_);
      auto it = pending_.find(key);
      if (it == pending_.end() || halted_) {
        pending_.erase(key);
        running_.erase(key);
        return;
      }
      j = std::move(it->second);
      pending_.erase(it);
    }
    syncWith(j.peer, j.folder, j.gen);
  }
}

void Engine::syncWith(const std::string& peer, const std::string& folder, int64_t gen) {
  std::shared_ptr<FolderState> f;
  std::shared_ptr<LinkInfo> l;
  std::string name;
  {
    std::lock_guard lk(mu_);
    auto fi = folders_.find(folder);
    auto pi = peers_.find(peer);
    auto li = links_.find(peer);
    if (fi == folders_.end() || pi == peers_.end() || li == links_.end()) return;
    // A job filed while a pull was failing waits for the back-off like any other.
    if (pi->second.failUntil > clock_.mono()) {
      // evalPeer below starts the retry timer.
    } else {
      f = fi->second;
      l = li->second;
      name = deviceNameLocked(peer);
    }
  }
  if (!f) {
    evalPeer(peer);
    return;
  }
  auto r = pull(*f, *l, name);
  std::string failed;  // logged once the retry is armed, so the line means it is
  {
    std::lock_guard lk(mu_);
    auto pi = peers_.find(peer);
    if (!r) {
      Dur wait{};
      if (pi != peers_.end()) {
        PeerRecord& ps = pi->second;
        ++ps.fails;
        wait = set_.backoffUnit * (int64_t(1) << std::min(ps.fails, set_.backoffMaxShift));
        ps.failUntil = clock_.mono() + wait;
      }
      // Only while the folder is still synced: a removed folder keeps no status.
      if (folders_.contains(folder)) status_[folder] = "Problem syncing with " + name + ": " + r.error().text();
      failed = fmt::format("[{}] sync with {} failed: {} (retry in {})", f->label(), name, r.error().text(),
                           durText(wait));
    } else {
      if (pi != peers_.end()) {
        pi->second.fails = 0;
        pi->second.synced[folder] = gen;
      }
      status_.erase(folder);
    }
  }
  if (!r) {
    evalPeer(peer);
    logLine("{}", failed);
  }
  update();
}

// --- the pull -----------------------------------------------------------------

Status Engine::pull(FolderState& f, LinkInfo& l, const std::string& name) {
  // The first scan decides what this device has; until then every local file
  // would look absent.
  // Real-time slices: this is a wake-up poll, not a time rule.
  while (!f.scanned().closed() && !f.stopSignal().closed()) f.scanned().waitFor(50ms);
  if (f.stopSignal().closed()) return fail(errUnsynced());

  auto opened = l.link->Open(Context().withTimeout(set_.syncOpen));
  if (!opened) return fail(opened.error());
  auto s = newSession(std::move(*opened), l.peer, set_.proto, clock_);
  struct Closer {
    Session& s;
    ~Closer() { s.close(); }
  } closer{*s};

  s->conn().setWriteDeadline(clock_.deadlineAfter(set_.syncHello));
  if (auto w = writeMsg(s->w, openMsg(kKindSync)); !w) return w;
  auto remote = s->getIndex(f.id());
  if (!remote) return fail(remote.error());
  Index local = f.snapshot();

  const int64_t aheadLimit = unixNanos(clock_.now() + std::chrono::hours(1));
  const Dur sameTime = set_.folder.sameTime;
  int ahead = 0;
  std::vector<std::string> changes;
  std::set<std::string> incoming;  // lower-cased live names arriving
  for (const auto& [rel, re] : *remote) {
    if (!safeRel(rel)) continue;
    if (re.mtime > aheadLimit) ++ahead;
    auto li = local.find(rel);
    bool present = li != local.end();
    const Entry none{};
    const Entry& le = present ? li->second : none;
    if (wants(le, re, present, sameTime)) {
      changes.push_back(rel);
      if (!re.deleted) incoming.insert(lowerText(rel));
    } else if (present && !le.deleted && !re.deleted && le.base < re.base && le.size == re.size &&
               closeTimes(le.mtime, re.mtime, sameTime)) {
      f.adoptBase(rel, re.base);
    }
  }
  if (ahead > 0)
    logLine("[{}] {} entries from {} are dated over an hour ahead; its clock may be wrong", f.label(), ahead, name);

  auto cls = [&](const std::string& rel) {
    const Entry& e = remote->at(rel);
    if (e.deleted && !e.dir) return incoming.contains(lowerText(rel)) ? 0 : 1;
    if (e.deleted && e.dir) return 2;
    return 1;
  };
  auto depth = [](const std::string& rel) { return std::ranges::count(rel, '/'); };
  std::vector<std::pair<int, std::string>> order;
  order.reserve(changes.size());
  for (auto& c : changes) order.emplace_back(cls(c), std::move(c));
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.first == 2 && depth(a.second) != depth(b.second)) return depth(a.second) > depth(b.second);
    return a.second < b.second;
  });

  // A live file of this device that stays where the peer has a directory
  // (neither side wants the other's version) cannot receive the directory's
  // contents; fetching them would only break the stream for every later change.
  std::set<std::string> wanted;
  for (const auto& [c, rel] : order) wanted.insert(rel);
  auto blockedBy = [&](const std::string& rel) -> std::string {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      std::string up = rel.substr(0, slash);
      auto li = local.find(up);
      if (li != local.end() && !li->second.deleted && !li->second.dir && !wanted.contains(up)) return up;
    }
    return {};
  };

  if (order.empty()) {
    f.save();
    return {};
  }

  std::optional<Error> first;
  std::vector<char> dropped;  // the bytes of files refused here
  int done = 0;
  const int n = int(order.size());
  // Files are asked for ahead of their turn, so that small files do not each
  // wait a round trip; the answers are taken in order as their turn comes.
  auto fetched = [&](int i) {
    const Entry& re = remote->at(order[i].second);
    return !re.deleted && !re.dir && blockedBy(order[i].second).empty();
  };
  int asked = 0;  // changes up to here have been asked for when they are files
  Status askErr;
  auto askAhead = [&](int upTo) {
    for (; asked < std::min(upTo, n) && askErr; ++asked)
      if (fetched(asked)) askErr = s->askFile(f.id(), order[asked].second);
  };
  for (int i = 0; i < n; ++i) {
    const std::string& rel = order[i].second;
    const Entry& re = remote->at(rel);
    setStatus(f.id(), fmt::format("Syncing with {} ({} of {})", name, i + 1, n));
    Status r;
    if (std::string up = re.deleted ? std::string() : blockedBy(rel); !up.empty()) {
      r = fail(up + " is a file on this device");
    } else if (re.deleted) {
      r = f.applyDelete(rel, re);
    } else if (re.dir) {
      r = f.applyDir(rel, re);
    } else if (askAhead(i + set_.pullAhead), !askErr) {
      r = askErr;
    } else {
      r = s->takeFile([&](const Entry& hdr, Reader& body) -> Status {
        Entry e = re;
        e.size = hdr.size;
        e.mtime = hdr.mtime;
        ByteSource src = [&body](void* buf, size_t len) { return body.read(buf, len); };
        Status got = f.receive(rel, src, e);
        // Refused by something on this device (a link or a case clash in the
        // way) before its bytes were read: they are read and dropped, so the
        // stream stays usable and the changes after this one still arrive.
        if (!got && !isConnError(got.error()) && !stopsPull(got.error())) {
          dropped.resize(64 << 10);
          for (;;) {
            auto k = body.read(dropped.data(), dropped.size());
            if (!k || *k == 0) break;
          }
        }
        return got;
      });
    }
    if (!r) {
      logLine("[{}] {}: {}", f.label(), rel, r.error().text());
      if (!first) first = Error::wrap(rel, r.error());
      if (isConnError(r.error()) || stopsPull(r.error())) break;
      continue;
    }
    ++done;
  }
  setStatus(f.id(), "");
  f.save();
  if (done > 0) kickAll();
  if (first) return fail(*first);
  return {};
}

// --- serving ------------------------------------------------------------------

void Engine::serveSync(Session& s) {
  std::vector<char> buf;  // one chunk buffer for every file of the conversation
  for (;;) {
    s.setDeadline(set_.serveIdle);
    Msg m;
    if (!readMsg(s.r, m)) return;
    if (m.Type == "bye") return;
    std::shared_ptr<FolderState> f;
    if (m.Type == "index" || m.Type == "get") {
      std::lock_guard lk(mu_);
      if (auto it = folders_.find(m.FolderId); it != folders_.end()) f = it->second;
    }
    if (m.Type == "index") {
      if (!f) {
        (void)writeMsg(s.w, errMsg("unknown folder"));
        continue;
      }
      Msg out;
      out.Type = "index";
      out.Files = f->snapshot();
      if (!writeMsg(s.w, out)) return;
    } else if (m.Type == "get") {
      if (!f || !safeRel(m.RelPath)) {
        (void)writeMsg(s.w, errMsg("unknown file"));
        continue;
      }
      if (!sendFile(s, *f, m.RelPath, buf)) return;
    } else {
      (void)writeMsg(s.w, errMsg("unknown request"));
    }
  }
}

Status Engine::sendFile(Session& s, FolderState& f, const std::string& rel, std::vector<char>& buf) {
  auto e = f.entry(rel);
  if (!e || e->deleted || e->dir) return writeMsg(s.w, errMsg("no such file"));
  // Opened beneath the folder without following any link on the way or at
  // the end, so a link swapped in after the scan never serves a file outside.
  std::string leaf;
  auto dir = openParentBeneath(f.folder().path, rel, &leaf);
  if (!dir) return writeMsg(s.w, errMsg("cannot read file"));
  struct stat st{};
  if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return writeMsg(s.w, errMsg("cannot read file"));
  UniqueFd fd(::openat(dir->get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return writeMsg(s.w, errMsg("cannot read file"));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return writeMsg(s.w, errMsg("cannot read file"));
  int64_t mtime = fileNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (st.st_size != e->size || !closeTimes(mtime, e->mtime, set_.folder.sameTime)) {
    f.requestScan();
    return writeMsg(s.w, errMsg("file changed, try again"));
  }
  Msg h;
  h.Type = "file";
  h.Size = st.st_size;
  h.MTime = e->mtime;
  h.Origin = e->origin.str();
  if (auto w = writeMsg(s.w, h); !w) return w;
  buf.resize(kSessionBuf);
  int64_t left = st.st_size;
  while (left > 0) {
    s.conn().setWriteDeadline(clock_.deadlineAfter(set_.serveChunk));
    size_t want = size_t(std::min<int64_t>(left, int64_t(buf.size())));
    ssize_t got = ::read(fd.get(), buf.data(), want);
    if (got > 0) {
      if (auto w = s.w.write(buf.data(), size_t(got)); !w) return w;
      left -= got;
    }
    if (got <= 0 && left > 0) {
      if (got < 0 && errno == EINTR) continue;
      return fail("short read");
    }
  }
  return s.w.flush();
}

// --- the peer cache -------------------------------------------------------------

void Engine::scheduleSave() {
  {
    std::lock_guard lk(saveMu_);
    if (saveArmed_ || halted_) return;
    saveArmed_ = true;
  }
  timers_.after(set_.cacheSaveDelay, [this] {
    {
      std::lock_guard lk(saveMu_);
      saveArmed_ = false;
    }
    saveCacheNow();
  });
}

void Engine::saveCacheNow() {
  // Held from the copy to the rename: a write that copied earlier must never
  // land after one that copied later (the timer's after Stop's).
  std::lock_guard wl(writeMu_);
  Json devices = Json::array();
  Json states = Json::object();
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, d] : devices_) devices.push_back(d.toJson());
    for (const auto& [id, ps] : peers_)  // a std::map: keys already sorted
      if (ps.state) states[id] = ps.state->toJson();
  }
  Json file = Json::object();
  file["devices"] = devices.empty() ? Json(nullptr) : std::move(devices);
  file["states"] = std::move(states);
  (void)writeStateFile(joinPath(dataDir_, "peers.json"), dumpJson(file, 1), 0600);
}

void Engine::loadCache() {
  auto text = readFile(joinPath(dataDir_, "peers.json"));
  if (!text) return;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return;
  for (const Json& dj : jarr(*j, "devices")) {
    if (!dj.is_object()) continue;
    Device d = Device::fromJson(dj);
    auto key = ParsePub(d.pub);
    if (!key || DeviceIDFromPub(key->data(), key->size()) != d.id) continue;
    d.online = false;
    devices_[d.id] = d;
  }
  for (const auto& [id, sj] : jobj(*j, "states").items()) {
    if (!devices_.contains(id) || !sj.is_object()) continue;
    // Read through the wire decoder, so the cache and the control stream
    // accept exactly the same states.
    Json wrap = Json::object();
    wrap["t"] = "state";
    wrap["state"] = sj;
    auto m = Msg::decode(dumpJson(wrap));
    if (!m || !m->State) continue;
    auto kept = limitPeerState(std::move(*m->State));
    if (!kept) continue;
    peers_[id].state = std::move(*kept);
  }
}

// --- trash pruning ---------------------------------------------------------------

void Engine::pruneLoop() {
  do {
    pruneTrash(dataDir_, clock_, set_.trash);
  } while (!stopCh_.waitFor(set_.trash.pruneEvery, clock_));
}

}  // namespace tdx
