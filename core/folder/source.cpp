// Source folders: the registry of sources, looking at an item, and taking a
// received item in through a staged file the source copies from. Scanning a
// source lives with the scanner (scanner.cpp), serving an item with the sync server.
#include "core/folder/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <mutex>

#include "core/kit/fsx.h"

namespace tdx {

namespace {

std::mutex sourcesMu;  // guards sources
std::map<std::string, std::shared_ptr<Source>, std::less<>>& sources() {
  static auto* m = new std::map<std::string, std::shared_ptr<Source>, std::less<>>();  // lives for the process
  return *m;
}

const char* const kNoSource = "this folder's source isn't available in this app";

// The item's extension (".jpg"), kept so the source can tell the kind of file.
std::string extensionOf(const std::string& rel) {
  std::string leaf = baseName(rel);
  size_t dot = leaf.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = leaf.substr(dot);
  // Only a plain extension becomes part of a file name.
  for (char c : ext.substr(1))
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};
  return ext.size() <= 16 ? ext : std::string();
}

}  // namespace

bool IsSourcePath(std::string_view path) { return path.starts_with(kSourcePrefix); }

std::shared_ptr<Source> sourceFor(std::string_view folderPath) {
  if (folderPath.size() < kSourcePrefix.size() || !IsSourcePath(folderPath)) return nullptr;
  std::lock_guard lk(sourcesMu);
  auto it = sources().find(folderPath.substr(kSourcePrefix.size()));
  return it == sources().end() ? nullptr : it->second;
}

namespace testing {
void registerSource(const std::string& name, std::shared_ptr<Source> src) {
  std::lock_guard lk(sourcesMu);
  if (src) sources()[name] = std::move(src);
  else sources().erase(name);
}
}  // namespace testing

std::shared_ptr<Source> FolderState::source() const { return isSource_ ? sourceFor(folder_.path) : nullptr; }

FolderState::Look FolderState::lookSource(const std::string& rel) const {
  Look l;
  if (!source()) {
    l.err = Error(kNoSource);
    return l;
  }
  auto it = srcItems_.find(rel);
  if (it != srcItems_.end()) {
    l.exists = true;
    l.size = it->second.size;
    l.mtime = it->second.mtime;
  }
  return l;
}

Status FolderState::receiveSource(const std::string& rel, const ByteSource& bytes, const Entry& remote) {
  auto src = source();
  if (!src) return fail(kNoSource);
  std::string dir = joinPath(joinPath(dataDir_, "incoming"), folder_.id);
  if (auto made = mkdirAll(dir, 0755); !made) return made;
  std::string tmp = joinPath(dir, tempFileName() + extensionOf(rel));
  UniqueFd out(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(Error::sys("create " + tmp, errno));
  struct Discard {
    const std::string& path;
    ~Discard() { ::unlink(path.c_str()); }
  } discard{tmp};
  if (auto copied = copyExactly(bytes, out.get(), remote.size); !copied)
    return fail(Error::wrap("transfer", copied.error(), Kind::Transfer));
  if (::close(out.release()) != 0) return fail(Error::wrap("transfer", Error::sys("close", errno), Kind::Transfer));

  {
    std::lock_guard lk(mu_);
    if (removed_) return fail(errUnsynced());
    if (auto ok = checkRootLocked(false); !ok) return ok;
    Refresh r = refreshLocked(rel);
    if (r.look.err) return fail(*r.look.err);
    if (!wants(r.entry, remote, r.present, settings_.sameTime)) return {};
    if (auto put = src->Put(rel, tmp, remote.mtime); !put) return put;
    srcItems_[rel] = SourceItem{rel, remote.size, remote.mtime};
    Entry stored = remote;
    stored.deleted = stored.dir = false;
    putLocked(rel, stored);
    bumpLocked();
  }
  // The source may have stored the item differently; its next listing says how.
  requestScan();
  return {};
}

}  // namespace tdx
