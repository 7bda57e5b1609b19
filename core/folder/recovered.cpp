#include "core/folder/recovered.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "core/folder/arrivals.h"
#include "core/folder/folder.h"
#include "core/kit/fsx.h"
#include "core/kit/walk.h"
#include "core/folder/safety.h"
#include "core/kit/json.h"

namespace tdx {

namespace {

constexpr const char* kGone = "That recovered file is no longer there.";
constexpr const char* kNotSynced = "Its folder is no longer synced on this device.";
constexpr const char* kNotRecovered = "not a recovered file";

std::string trashRoot(const std::string& dataDir) { return joinPath(dataDir, "trash"); }

int64_t millis(Wall t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct Found {
  std::string rel;  // below the trash directory
  struct stat st;
};

// Every entry that is not a directory, in lexical order, without following
// a symbolic link; what cannot be read is passed over.
void walk(int fd, std::vector<Found>& out) {
  walkTree(
      fd, "",
      [&](const WalkItem& it) {
        if (!S_ISDIR(it.st.st_mode)) out.push_back({it.rel, it.st});
        return WalkStep::Go;
      },
      true);
}

RecoveredFile row(const std::string& root, const Found& f, const std::map<std::string, std::string>& labels,
                  const TrashSettings& settings) {
  size_t slash = f.rel.find('/');
  std::string rest = f.rel.substr(slash + 1);
  RecoveredFile r;
  r.path = joinPath(root, f.rel);
  r.folderId = f.rel.substr(0, slash);
  auto label = labels.find(r.folderId);
  r.folder = label == labels.end() ? kNoLongerSynced : label->second;
  r.size = f.st.st_size;
  r.when = fileNanos(f.st.st_mtim.tv_sec, f.st.st_mtim.tv_nsec) / 1'000'000;

  size_t lastSlash = rest.rfind('/');
  std::string dir = lastSlash == std::string::npos ? std::string() : rest.substr(0, lastSlash + 1);
  r.name = rest.substr(dir.size());
  std::smatch m;
  if (std::regex_match(r.name, m, stampRe())) {
    if (auto t = parseTrashStamp(m[2].str())) r.when = millis(*t);
    // A name the stamp leaves empty, "." or ".." (only a file put in the
    // trash by hand) would restore onto its own directory: keep it whole.
    std::string shown = m[1].str() + m[3].str();
    if (!shown.empty() && shown != "." && shown != "..") r.name = std::move(shown);
  }
  r.rel = dir + r.name;
  r.expires = r.when + std::chrono::duration_cast<std::chrono::milliseconds>(settings.keep).count();
  return r;
}

// The k-th name tried for a restored file: its own, then "base (recovered).ext",
// then "base (recovered k).ext".
std::string candidate(const std::string& leaf, int k) {
  if (k == 0) return leaf;
  size_t dot = leaf.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : leaf.substr(dot);
  std::string base = leaf.substr(0, leaf.size() - ext.size());
  if (k == 1) return base + " (recovered)" + ext;
  return fmt::format("{} (recovered {}){}", base, k, ext);
}

}  // namespace

// The rename refuses to replace, and the copy (when the rename cannot work,
// as across file systems) creates its file exclusively and removes it again
// when the copy fails. A taken name moves on to the next; any other failure
// ends the search with that error.
Result<std::string> putBackFromTrash(int srcDir, const std::string& srcPath, const std::string& srcLeaf, int dstDir,
                                     const std::string& dstPath, const std::string& leaf, bool* srcGone) {
  if (srcGone) *srcGone = false;
  UniqueFd in;
  for (int k = 0;; ++k) {
    std::string name = candidate(leaf, k);
    std::string target = joinPath(dstPath, name);
    if (!in) {
      if (::renameat2(srcDir, srcLeaf.c_str(), dstDir, name.c_str(), RENAME_NOREPLACE) == 0) {
        if (srcGone) *srcGone = true;
        return name;
      }
      if (errno == EEXIST) continue;
      in.reset(::openat(srcDir, srcLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) return fail(Error::sys("open " + srcPath, errno));
    }
    Status copied = copyIntoNew(in.get(), dstDir, name, 0666, target);
    if (!copied && copied.error().code() == EEXIST) continue;
    if (!copied) return fail(copied.error());
    // A trash file that cannot go now is pruned in time.
    if (::unlinkat(srcDir, srcLeaf.c_str(), 0) == 0 && srcGone) *srcGone = true;
    return name;
  }
}

Json RecoveredFile::toJson() const {
  Json o = Json::object();
  o["path"] = path;
  o["folder"] = folder;
  o["folder_id"] = folderId;
  o["rel"] = rel;
  o["name"] = name;
  o["when"] = when;
  o["size"] = size;
  o["expires"] = expires;
  return o;
}

Json recoveredJson(const std::vector<RecoveredFile>& files) {
  if (files.empty()) return Json(nullptr);
  Json list = Json::array();
  for (const RecoveredFile& f : files) list.push_back(f.toJson());
  return list;
}

std::vector<RecoveredFile> Recovered(const std::string& dataDir, const std::vector<Folder>& folders,
                                     const TrashSettings& settings, TrashCount* count) {
  std::map<std::string, std::string> labels;
  for (const Folder& f : folders) labels[f.id] = f.label;
  std::string root = trashRoot(dataDir);
  std::vector<Found> found;
  if (UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd) walk(fd.get(), found);

  std::vector<RecoveredFile> out;
  for (const Found& f : found)
    if (f.rel.find('/') != std::string::npos) out.push_back(row(root, f, labels, settings));
  std::stable_sort(out.begin(), out.end(), [](const RecoveredFile& a, const RecoveredFile& b) { return a.when > b.when; });
  if (count) count->set(int64_t(out.size()));
  return out;
}

Result<std::string> RestoreRecovered(const std::string& dataDir, const std::vector<Folder>& folders,
                                     const std::string& trashPath,
                                     const std::vector<std::shared_ptr<FolderState>>& running, TrashCount* count) {
  std::vector<RecoveredFile> files = Recovered(dataDir, folders);
  auto file = std::find_if(files.begin(), files.end(), [&](const RecoveredFile& f) { return f.path == trashPath; });
  if (file == files.end()) return fail(kGone);
  auto folder = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.id == file->folderId; });
  if (folder == folders.end()) return fail(kNotSynced);

  // Both sides are opened beneath their roots without following a link, so
  // a link swapped into the trash or the folder cannot steer the move
  // elsewhere. The folder's own root is not made again: a missing root is
  // an unmounted or removed folder, not a place to put one file.
  std::string root = trashRoot(dataDir);
  std::string srcLeaf;
  auto src = openParentBeneath(root, std::string_view(file->path).substr(root.size() + 1), &srcLeaf);
  if (!src) return fail(src.error());
  // Told by the move itself, not by looking afterwards: a file sent to the
  // trash meanwhile can take the same name in the same instant.
  bool gone = false;
  auto left = [&] {
    if (count && gone) count->add(-1);
  };
  for (const auto& f : running) {
    if (f->folder().id != file->folderId) continue;
    auto restored = f->arrivals().restoreFromTrash(file->rel, [&](int dstDir, const std::string& dstPath, const std::string& leaf) {
      return putBackFromTrash(src->get(), file->path, srcLeaf, dstDir, dstPath, leaf, &gone);
    });
    if (restored) left();
    return restored;
  }
  std::string leaf;
  auto dst = openParentBeneath(folder->path, file->rel, &leaf, /*create=*/true);
  if (!dst) return fail(dst.error());
  std::string dstPath = parentDir(joinPath(folder->path, file->rel));
  auto name = putBackFromTrash(src->get(), file->path, srcLeaf, dst->get(), dstPath, leaf, &gone);
  if (!name) return fail(name.error());
  left();
  return joinPath(dstPath, *name);
}

Status DeleteRecovered(const std::string& dataDir, const std::string& path, TrashCount* count) {
  std::string root = cleanPath(trashRoot(dataDir));
  if (!sameOrInsideExactly(root, path)) return fail(kNotRecovered);
  std::string clean = cleanPath(path);
  if (clean == root) {
    if (::rmdir(root.c_str()) != 0) return fail(Error::sys("remove " + clean, errno));
    return {};
  }
  // Opened beneath the trash: a link inside it must not lead the deletion out.
  std::string leaf;
  auto dir = openParentBeneath(root, std::string_view(clean).substr(root.size() + 1), &leaf);
  if (!dir) return fail(dir.error());
  struct stat st{};
  if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(Error::sys("remove " + clean, errno));
  if (::unlinkat(dir->get(), leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
    return fail(Error::sys("remove " + clean, errno));
  // Only files below a folder's directory are listed, and so counted.
  if (count && !S_ISDIR(st.st_mode) && clean.find('/', root.size() + 1) != std::string::npos) count->add(-1);
  return {};
}

}  // namespace tdx
