/*
 * Keeps a folder's index on disk as a snapshot plus an append-only journal, and rebuilds it by
 * replaying the journal over the snapshot. load has to run first on an existing index, since it
 * measures the files: append cuts a failed write back to the known journal length, and
 * wantsCompaction weighs the journal against the snapshot. A compaction goes begin, flush, finish,
 * writing the new snapshot beside the old one and deleting the set-aside journal last.
 */
#include "core/folder/index_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/folder/index_codec.h"
#include "core/kit/json.h"
#include "core/kit/log.h"

namespace tdx {

namespace {

// Entries per journal line: a line stays well under a megabyte, so reading
// one back never holds much more than that.
constexpr size_t kLineEntries = 4096;
// Text gathered before it is written out.
constexpr size_t kWriteChunk = 1u << 20;

// The descriptor is borrowed and has to stay open while the source is in use. A read interrupted
// by a signal is tried again, not reported.
ChunkSource fdSource(int fd) {
  return [fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t k = ::read(fd, buf, n);
      if (k >= 0) return size_t(k);
      if (errno != EINTR) return fail(Error::sys("read", errno));
    }
  };
}

// Syncing a file need not make its name in the directory durable, so creations and renames are
// followed by this. Failures are ignored.
void syncDir(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
}

// The -1 tells a missing file from an empty one, which openJournal and beginCompaction depend on.
int64_t sizeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// One entry as a member of the "files" object.
void appendMember(std::string& out, const std::string& rel, const Entry& e) {
  appendJsonString(out, rel);
  out += ':';
  e.appendJson(out);
}

}  // namespace

void IndexStore::remove(const std::string& dir, const std::string& id) {
  std::string base = joinPath(dir, id);
  for (const char* ext : {".json", ".journal", ".journal.old"}) ::unlink((base + ext).c_str());
}

// base_ is built from dir_, not from the parameter already moved from; that works because dir_ is
// declared first.
IndexStore::IndexStore(std::string dir, std::string id, int64_t compactAt)
    : dir_(std::move(dir)), base_(joinPath(dir_, id)), compactAt_(compactAt) {}

IndexStore::~IndexStore() { cancelCompaction(); }

int64_t IndexStore::load(Index& files, Index* intents, bool cutTornTail) {
  int64_t gen = 0;
  UniqueFd snap(::open(snapshotPath().c_str(), O_RDONLY | O_CLOEXEC));
  if (snap) {
    IndexFrame frame;
    SortedJson top = SortedJson::object();
    frame.top = &top;
    // Keys come sorted, so each goes in at the end; a repeated key: the
    // later one counts, as it always did.
    Status read = readIndexStream(fdSource(snap.get()), frame, {}, [&](std::string&& rel, Entry&& e) {
      files.insert_or_assign(files.end(), std::move(rel), std::move(e));
    });
    // A snapshot that cannot be read or has no "files" object counts as empty, half-read entries
    // included, and the journals are then replayed over nothing with gen at 0.
    if (read && frame.filesSeen && !frame.filesNull) {
      gen = jint(top, "gen");
    } else {
      files.clear();
    }
    snapshotBytes_ = std::max<int64_t>(0, sizeOf(snapshotPath()));
  }
  readJournal(oldJournalPath(), files, intents, gen, false);
  readJournal(journalPath(), files, intents, gen, cutTornTail);
  oldBytes_ = std::max<int64_t>(0, sizeOf(oldJournalPath()));
  return gen;
}

// Reads in chunks but applies whole lines: buf keeps an unfinished line until its newline arrives.
// Replay stops at the first line that cannot be read, and good is then the length of everything
// before it.
void IndexStore::readJournal(const std::string& path, Index& files, Index* intents, int64_t& gen, bool cutTail) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  std::string buf;
  int64_t good = 0;  // bytes of whole, readable lines
  bool broken = false;
  std::vector<char> chunk(256u << 10);
  size_t start = 0;
  for (;;) {
    ssize_t k = ::read(fd.get(), chunk.data(), chunk.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    buf.append(chunk.data(), size_t(k));
    size_t nl;
    while (!broken && (nl = buf.find('\n', start)) != std::string::npos) {
      std::string_view line(buf.data() + start, nl - start);
      IndexFrame frame;
      SortedJson top = SortedJson::object();
      frame.top = &top;
      // Entries gather here first, so a line that fails halfway changes nothing.
      Index batch;
      Status read = readIndexStream(textChunks(line), frame, {}, [&](std::string&& rel, Entry&& e) {
        batch.insert_or_assign(std::move(rel), e);
      });
      if (!read || !frame.filesSeen) {
        broken = true;
        break;
      }
      if (jbool(top, "intent")) {
        // An intended change touches neither files nor gen. It waits in intents until a later
        // ordinary line names the same path and erases it.
        if (intents)
          for (auto& [rel, e] : batch) intents->insert_or_assign(rel, e);
      } else {
        for (auto& [rel, e] : batch) {
          if (intents) intents->erase(rel);
          files.insert_or_assign(rel, e);
        }
        gen = std::max(gen, jint(top, "gen"));
      }
      // The newline counts too: a first line whose break is at offset 99 makes good 100, where the
      // next line starts.
      good += int64_t(nl - start + 1);
      start = nl + 1;
    }
    if (broken) break;
    buf.erase(0, start);
    start = 0;
  }
  if (cutTail) {
    int64_t size = sizeOf(path);
    if (size > good) {
      logLine("index {}: {} bytes at the end of the journal are incomplete; left out", path, size - good);
      if (::truncate(path.c_str(), good) != 0) logLine("index {}: could not cut the journal: {}", path, strerror(errno));
    }
    journalBytes_ = good;
  }
}

IndexFile IndexStore::read(const std::string& dir, const std::string& id) {
  IndexStore s(dir, id, 0);
  IndexFile out;
  out.gen = s.load(out.files, nullptr, false);
  return out;
}

Status IndexStore::openJournal() {
  if (journal_) return {};
  if (auto r = mkdirAll(dir_); !r) return r;
  // Asked before the open, because O_CREAT would make the file exist either way.
  bool fresh = sizeOf(journalPath()) < 0;
  // O_APPEND puts each write at the file's current end, so after append cuts the file back, the
  // next line lands right behind the last whole one.
  journal_ = UniqueFd(::open(journalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!journal_) return fail(Error::sys("open " + journalPath(), errno));
  // The journal's name must outlive a crash as surely as its lines.
  if (fresh) syncDir(dir_);
  return {};
}

// The iterators must stay valid until this returns. 5000 entries give one line of 4096 and one of
// 904, both with the same head.
Status IndexStore::append(int64_t gen, const std::vector<Index::const_iterator>& changed, bool intent) {
  if (changed.empty()) return {};
  if (auto r = openJournal(); !r) return r;
  std::string head = "{\"gen\":";
  appendJsonInt(head, gen);
  head += intent ? ",\"intent\":true,\"files\":{" : ",\"files\":{";
  std::string out;
  out.reserve(std::min<size_t>(kWriteChunk + 4096, changed.size() * 128 + 64));
  int64_t written = 0;
  Status st;
  auto flush = [&] {
    if (st && !out.empty()) {
      st = writeAll(journal_.get(), out, "write " + journalPath());
      if (st) written += int64_t(out.size());
    }
    out.clear();
  };
  for (size_t i = 0; i < changed.size() && st; ++i) {
    if (i % kLineEntries == 0) out += head;
    else out += ',';
    appendMember(out, changed[i]->first, changed[i]->second);
    if (i % kLineEntries == kLineEntries - 1 || i + 1 == changed.size()) out += "}}\n";
    // This may split a line between two writes, which is harmless: a reader accepts a line only
    // once its newline is there.
    if (out.size() >= kWriteChunk) flush();
  }
  flush();
  if (!st) {
    // A half-written line would swallow the next one: the journal goes back
    // to its last whole line, and the caller keeps the changes to try again.
    if (::ftruncate(journal_.get(), journalBytes_) != 0) journal_.reset();
    return st;
  }
  // Moves only after every write succeeded, so the cut above also removes whole lines of a batch
  // that failed later on.
  journalBytes_ += written;
  unsynced_ = true;
  return {};
}

Status IndexStore::sync() {
  if (!unsynced_ || !journal_) return {};
  if (::fdatasync(journal_.get()) != 0) return fail(Error::sys("sync " + journalPath(), errno));
  // Stays set when fdatasync fails, so the next call tries again.
  unsynced_ = false;
  return {};
}

bool IndexStore::wantsCompaction() const {
  int64_t journal = journalBytes_ + oldBytes_;
  // Both must hold. With compactAt_ at 1 MiB, a 100 MiB snapshot waits for more than 50 MiB of
  // journal and a 1 MiB one for more than 1 MiB, so a large index is not rewritten for a few
  // changes.
  return journal > compactAt_ && journal > snapshotBytes_ / 2;
}

Status IndexStore::beginCompaction(int64_t gen, const Index& files) {
  cancelCompaction();
  // Has to precede the rename: once the journal is closed and set aside, sync() can no longer
  // reach its lines.
  if (auto r = sync(); !r) return r;
  if (auto r = mkdirAll(dir_); !r) return r;
  // A journal set aside by a compaction that did not finish holds changes
  // the snapshot on disk lacks: it stays until a snapshot holding them is
  // in place, and the current journal goes on.
  if (oldBytes_ == 0 && sizeOf(oldJournalPath()) < 0 && journalBytes_ > 0) {
    // Closed so that the next append opens a new file under the journal's name; the old descriptor
    // would go on writing to the renamed one.
    journal_.reset();
    if (::rename(journalPath().c_str(), oldJournalPath().c_str()) != 0)
      return fail(Error::sys("rename " + journalPath(), errno));
    oldBytes_ = journalBytes_;
    journalBytes_ = 0;
  }
  std::string tmp = snapshotPath() + ".tmp";
  snapTmp_ = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!snapTmp_) return fail(Error::sys("open " + tmp, errno));
  ::fchmod(snapTmp_.get(), 0600);
  std::string out = "{\"gen\":";
  appendJsonInt(out, gen);
  out += ",\"files\":{";
  snapTmpBytes_ = 0;
  bool first = true;
  Status st;
  for (const auto& [rel, e] : files) {
    if (!first) out += ',';
    first = false;
    appendMember(out, rel, e);
    if (out.size() >= kWriteChunk) {
      if (st = writeAll(snapTmp_.get(), out, "write " + tmp); !st) break;
      snapTmpBytes_ += int64_t(out.size());
      out.clear();
    }
  }
  out += "}}";
  if (st) st = writeAll(snapTmp_.get(), out, "write " + tmp);
  snapTmpBytes_ += int64_t(out.size());
  // The snapshot in place has not been touched, so a failed write costs only the temporary file.
  if (!st) cancelCompaction();
  return st;
}

// Must come before finishCompaction, which does not flush: renaming first could put the snapshot's
// name on data that a power cut loses.
Status IndexStore::flushCompaction() {
  if (!snapTmp_) return fail("no compaction under way");
  if (::fsync(snapTmp_.get()) != 0) return fail(Error::sys("sync " + snapshotPath() + ".tmp", errno));
  return {};
}

Status IndexStore::finishCompaction() {
  if (!snapTmp_) return fail("no compaction under way");
  std::string tmp = snapshotPath() + ".tmp";
  // release() gives up ownership, so UniqueFd does not close the same descriptor a second time.
  if (::close(snapTmp_.release()) != 0) {
    ::unlink(tmp.c_str());
    return fail(Error::sys("close " + tmp, errno));
  }
  if (::rename(tmp.c_str(), snapshotPath().c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::sys("rename " + tmp, err));
  }
  // The rename should reach the disk before the old journal goes: otherwise a power cut could
  // bring back the previous snapshot without the changes that journal held.
  syncDir(dir_);
  snapshotBytes_ = snapTmpBytes_;
  ::unlink(oldJournalPath().c_str());
  oldBytes_ = 0;
  return {};
}

void IndexStore::cancelCompaction() {
  if (!snapTmp_) return;
  snapTmp_.reset();
  ::unlink((snapshotPath() + ".tmp").c_str());
}

}  // namespace tdx
