// Deciding on a peer's version, and copying a file's bytes. What lies at a
// path is the folder's disk (folder_disk.cpp); the changes follow in
// arrivals.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>

#include "core/folder/arrival.h"
#include "core/folder/folder.h"
#include "core/kit/filepipe.h"
#include "core/kit/fsx.h"

namespace tdx {

namespace {

constexpr size_t kCopyChunk = 256 * 1024;
// Files written behind their arrival go through this many buffers of kCopyChunk.
constexpr size_t kBehindPieces = 4;

}  // namespace

std::string tempFileName() { return newTempName(); }

// A large file is written behind its arrival, so that the disk works
// while the next bytes are decrypted.
Status copyExactly(const ByteSource& src, int fd, int64_t size, std::function<Status()> flush) {
  if (size >= kWriteBehindFrom) {
    WriteBehind out(fd, kCopyChunk, kBehindPieces, std::move(flush));
    for (int64_t left = size; left > 0;) {
      auto buf = out.buffer();
      if (!buf) return fail(buf.error());
      size_t want = size_t(std::min<int64_t>(left, int64_t(buf->size()))), got = 0;
      while (got < want) {
        auto n = src(buf->data() + got, want - got);
        if (!n) return fail(n.error());
        if (*n == 0) return fail("unexpected EOF", Kind::Closed);
        got += *n;
      }
      out.put(got);
      left -= int64_t(got);
    }
    return out.finish();
  }
  std::vector<char> buf(size_t(std::min<int64_t>(size, kCopyChunk)));
  for (int64_t left = size; left > 0;) {
    auto n = src(buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("unexpected EOF", Kind::Closed);
    if (auto w = writeAll(fd, std::string_view(buf.data(), *n)); !w) return w;
    left -= int64_t(*n);
  }
  return {};
}

bool wants(const Entry& local, const Entry& remote, bool localPresent, Dur sameTime) {
  Entry gone;
  gone.deleted = true;
  const Entry& l = localPresent ? local : gone;
  if (l.deleted && remote.deleted) return false;
  if (remote.deleted) return remote.mtime > l.order();
  if (l.deleted) return !(l.mtime > remote.order());
  if (l.dir || remote.dir) return false;
  __int128 ahead = __int128(remote.mtime) - l.mtime;
  if (ahead >= sameTime.count()) return true;
  if (-ahead >= sameTime.count()) return false;
  return remote.size > l.size;
}

}  // namespace tdx
