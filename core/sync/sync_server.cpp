// Serving a peer's pulls on its "sync" streams.
#include "core/sync/sync_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/folder/source.h"
#include "core/kit/filepipe.h"
#include "core/kit/fsx.h"
#include "core/kit/log.h"
#include "core/folder/folder_files.h"

namespace tdx {

namespace {

// Files from this size on are read ahead through this many session buffers.
constexpr int64_t kAheadFrom = int64_t(1) << 20;
constexpr size_t kAheadPieces = 4;

Msg errMsg(const char* text) {
  Msg m;
  m.type = MsgType::Err;
  m.err = text;
  return m;
}

}  // namespace

SyncServer::SyncServer(ServeSettings settings, Dur sameTime, const Clock& clock, FolderTable& folders)
    : set_(settings), sameTime_(sameTime), clock_(clock), folders_(folders) {}

void SyncServer::serve(Session& s) {
  std::vector<char> buf;  // one chunk buffer for every file of the conversation
  for (;;) {
    s.setDeadline(set_.serveIdle);
    Msg m;
    if (!readMsg(s.r, m, kSmallMsgLen)) return;
    if (m.type == MsgType::Bye) return;
    std::shared_ptr<FolderState> f;
    if (m.type == MsgType::Index || m.type == MsgType::Get) f = folders_.get(m.folderId);
    if (m.type == MsgType::Index) {
      if (!f) {
        (void)writeMsg(s.w, errMsg("unknown folder"));
        continue;
      }
      // Encoded as it goes out, a batch under each take of the folder's lock.
      FolderFiles::ServedWalk walk;
      IndexFeed feed;
      feed.length = [&] { return f->files().servedLength(set_.indexBatch); };
      feed.next = [&](std::string& out, size_t room) {
        if (walk.started && set_.betweenIndexBatches) set_.betweenIndexBatches();
        f->files().encodeServed(walk, out, set_.indexBatch, room);
        return !walk.done;
      };
      bool begun = false;  // the writer renews the deadline before its first byte
      auto renew = [&] {
        begun = true;
        s.conn().setWriteDeadline(clock_.deadlineAfter(set_.serveChunk));
      };
      auto w = writeIndexReply(s.w, feed, renew, set_.indexLimit);
      // Entries left out of a full answer: the index grew while it went out.
      // Most changes move the generation anyway, but not all (a raised
      // base), and only a new one makes a peer ask again.
      if (walk.cut) f->moveGeneration();
      if (!w) {
        // Only a refusal comes before any of the answer went out; after
        // anything else the peer holds part of a frame and the stream ends.
        if (begun || !w.error().is(Kind::Protocol)) return;
        // Too large for any reader: the peer is told why, and so is the log here.
        logLine("[{}] {}", f->folder().label, w.error().text());
        Msg e;
        e.type = MsgType::Err;
        e.err = w.error().text();
        if (!writeMsg(s.w, e)) return;
      }
    } else if (m.type == MsgType::Get) {
      ++gets_;
      if (!f || !safeRel(m.relPath)) {
        (void)writeMsg(s.w, errMsg("unknown file"));
        continue;
      }
      if (!sendFile(s, *f, m.relPath, buf)) return;
    } else {
      (void)writeMsg(s.w, errMsg("unknown request"));
    }
  }
}

Status SyncServer::sendFile(Session& s, FolderState& f, const std::string& rel, std::vector<char>& buf) {
  auto e = f.entry(rel);
  if (!e || e->deleted || e->dir) return writeMsg(s.w, errMsg("no such file"));
  if (f.isSource()) return sendSourceFile(s, f, rel, *e, buf);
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
  if (st.st_size != e->size || !closeTimes(mtime, e->mtime, sameTime_)) {
    f.requestScan();
    return writeMsg(s.w, errMsg("file changed, try again"));
  }
  // Read from start to end: the system may read further ahead than usual.
  if (st.st_size >= kAheadFrom) (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return sendBytes(s, *e, st.st_size, [&](void* p, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd.get(), p, n);
      if (got >= 0) return size_t(got);
      if (errno != EINTR) return fail(Error::sys("read", errno));
    }
  }, buf);
}

Status SyncServer::sendSourceFile(Session& s, FolderState& f, const std::string& rel, const Entry& e,
                                  std::vector<char>& buf) {
  auto src = sourceFor(f.folder().path);
  if (!src) return writeMsg(s.w, errMsg("cannot read file"));
  auto opened = src->Open(rel);
  if (!opened || !opened->reader) return writeMsg(s.w, errMsg("cannot read file"));
  if (opened->size != e.size) {
    f.requestScan();
    return writeMsg(s.w, errMsg("file changed, try again"));
  }
  Reader& r = *opened->reader;
  return sendBytes(s, e, opened->size, [&r](void* p, size_t n) { return r.read(p, n); }, buf);
}

Status SyncServer::sendBytes(Session& s, const Entry& e, int64_t size, const ByteSource& read,
                             std::vector<char>& buf) {
  Msg h;
  h.type = MsgType::File;
  h.size = size;
  h.mtime = e.mtime;
  h.origin = e.origin.str();
  if (auto w = writeMsg(s.w, h); !w) return w;
  if (size >= kAheadFrom) {
    // Read ahead on a task of its own, so that the disk works while the
    // link encrypts what came before.
    ReadAhead in(read, size, kSessionBuf, kAheadPieces);
    for (;;) {
      s.conn().setWriteDeadline(clock_.deadlineAfter(set_.serveChunk));
      auto piece = in.next();
      if (!piece) return fail(piece.error());
      if (!*piece) break;
      if (auto w = s.w.write((*piece)->data(), (*piece)->size()); !w) return w;
    }
    return s.w.flush();
  }
  buf.resize(kSessionBuf);
  int64_t left = size;
  while (left > 0) {
    s.conn().setWriteDeadline(clock_.deadlineAfter(set_.serveChunk));
    size_t want = size_t(std::min<int64_t>(left, int64_t(buf.size())));
    auto got = read(buf.data(), want);
    if (!got || *got == 0) return fail("short read");
    if (auto w = s.w.write(buf.data(), *got); !w) return w;
    left -= int64_t(*got);
  }
  return s.w.flush();
}

}  // namespace tdx
