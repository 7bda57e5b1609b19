// A source folder's items, and the staged file a received item reaches its
// source through.
#include "core/folder/source_items.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "core/folder/folder.h"
#include "core/folder/source.h"
#include "core/kit/fsx.h"

namespace tdx {

namespace {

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

const Error& errNoSource() {
  static const Error e("this folder's source isn't available in this app");
  return e;
}

std::shared_ptr<Source> SourceItems::source() const { return sourceFor(path_); }

void SourceItems::take(const std::vector<SourceItem>& listed) {
  items_.clear();
  for (const SourceItem& it : listed)
    if (safeRel(it.rel) && !ignoredName(baseName(it.rel))) items_[it.rel] = it;
}

const SourceItem* SourceItems::find(const std::string& rel) const {
  auto it = items_.find(rel);
  return it == items_.end() ? nullptr : &it->second;
}

Result<std::string> SourceItems::stage(const std::string& dir, const std::string& rel, const ByteSource& bytes,
                                       int64_t size) {
  if (auto made = mkdirAll(dir, 0755); !made) return fail(made.error());
  std::string path = joinPath(dir, tempFileName() + extensionOf(rel));
  UniqueFd out(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(Error::sys("create " + path, errno));
  Status copied = copyExactly(bytes, out.get(), size);
  if (copied && ::close(out.release()) != 0) copied = fail(Error::sys("close", errno));
  if (!copied) {
    ::unlink(path.c_str());
    return fail(Error::wrap("transfer", copied.error(), Kind::Transfer));
  }
  return path;
}

}  // namespace tdx
