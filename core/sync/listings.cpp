// Writing the listing tree.
#include "core/sync/listings.h"

#include <dirent.h>
#include <fcntl.h>
#include <nettle/sha1.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/id/config.h"
#include "core/id/encoding.h"
#include "core/kit/fsx.h"
#include "core/kit/json.h"
#include "core/kit/walk.h"
#include "core/sync/engine.h"
#include "core/folder/folder_files.h"

namespace tdx {

namespace {

std::string sha1Hex(std::string_view text) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  uint8_t d[SHA1_DIGEST_SIZE];
  sha1_digest(&ctx, sizeof d, d);
  return hexEncode(d);
}

// A name this writer gives a listing file, or its staging name.
bool listingFileName(std::string_view name) {
  if (name.ends_with(".tmp")) name.remove_suffix(4);
  // 40 hex digits and the five characters of ".json" make 45. The ".tmp" ending is cut off first,
  // so a staging name passes the same test.
  if (name.size() != 45 || !name.ends_with(".json")) return false;
  for (char c : name.substr(0, 40))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The names in the directory at path, a link there read as no directory.
Result<std::vector<DirItem>> readDirPath(const std::string& path) {
  UniqueFd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return fail(Error::sys("open " + path, errno));
  return readDirAt(d.get());
}

bool isDirNoFollow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string listingName(const std::string& dir) { return sha1Hex(dir) + ".json"; }

ListingWriter::ListingWriter(std::string dir, Engine& eng, ListingSettings settings)
    : dir_(std::move(dir)), eng_(eng), set_(settings) {}

ListingWriter::~ListingWriter() { stop(); }

void ListingWriter::start() {
  (void)mkdirAll(dir_, 0755);
  task_.start("listings", [this] { loop(); });
}

void ListingWriter::stop() {
  // Closing the signal cuts the wait between passes short, so the join waits for no more than a
  // pass in progress.
  stop_.close();
  task_.join();
}

void ListingWriter::loop() {
  for (;;) {
    update();
    if (stop_.waitFor(set_.every, *set_.clock) || eng_.isStopped()) return;
  }
}

bool ListingWriter::writeJSON(const std::string& name, const std::string& text) {
  std::string digest = sha1Hex(text);
  auto it = written_.find(name);
  // Text equal to what was last written leaves the file alone and reports no change. The digest is
  // recorded after a successful write, so a failed one is tried again at the next call with the
  // same text.
  if (it != written_.end() && it->second == digest) return false;
  if (!writeStateFile(joinPath(dir_, name), text, 0644)) return false;
  written_[name] = digest;
  return true;
}

bool ListingWriter::update() {
  std::lock_guard lk(mu_);
  bool changed = false;
  std::set<std::string> listed;
  std::string folders = "[";
  for (const auto& f : eng_.Folders()) {
    const Folder& rec = f->folder();
    // The ID names a directory of the tree: only a safe one is listed.
    if (f->isSource() || !validFolderId(rec.id)) continue;
    FolderSummary sum = f->summary();
    if (listed.size()) folders += ',';
    // Noted before the unchanged check below, so a folder whose listings are skipped still keeps
    // its directory in the clean-up and its place in folders.json.
    listed.insert(rec.id);
    folders += "{\"id\":";
    appendJsonString(folders, rec.id);
    folders += ",\"label\":";
    appendJsonString(folders, rec.label);
    folders += ",\"path\":";
    appendJsonString(folders, rec.path);
    if (sum.onRequest) folders += ",\"on_request\":true";
    folders += '}';
    std::pair<int64_t, int64_t> now{sum.gen, sum.localGen};
    auto s = seen_.find(rec.id);
    // Both generations must match the last pass for the folder's listings to be skipped. A change
    // in either one writes the folder again.
    if (s != seen_.end() && s->second == now) continue;
    seen_[rec.id] = now;
    if (writeFolder(*f)) changed = true;
  }
  folders += ']';
  if (writeJSON("folders.json", listed.empty() ? "null" : folders)) changed = true;

  if (auto items = readDirPath(dir_)) {
    for (const auto& item : *items) {
      if (item.name == "requests" || listed.count(item.name)) continue;
      // Since lstat does not follow links, a symbolic link in the tree is passed over even if it
      // points to a directory.
      if (!isDirNoFollow(joinPath(dir_, item.name)) || !ownsDir(item.name)) continue;
      if (removeDir(item.name)) changed = true;
    }
  }

  if (changed) {
    int64_t now = unixNanos(set_.clock->now());
    // The version grows with each changed pass even if the clock steps back: from 500, a clock at
    // 900 gives 900, while a clock at 400 gives 501. It is written after the listings, so a reader
    // that sees a new number finds the new files in place.
    version_ = now > version_ ? now : version_ + 1;
    std::string text = std::to_string(version_);
    UniqueFd fd(::open(joinPath(dir_, "version").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd) (void)writeAll(fd.get(), text);
  }
  return changed;
}

bool ListingWriter::writeFolder(FolderState& f) {
  const std::string& id = f.folder().id;
  bool changed = false;
  std::set<std::string> noted;
  for (const std::string& d : f.files().listedDirs()) {
    auto rows = f.files().listFiles(d);
    // A directory that gives no rows is not added to noted, so a listing it had before is removed
    // below.
    if (!rows) continue;
    std::string text = "{\"dir\":";
    appendJsonString(text, d);
    text += ",\"items\":" + encodeFileItems(*rows) + "}";
    std::string name = listingName(d);
    if (writeJSON(id + "/" + name, text)) changed = true;
    noted.insert(name);
  }
  ours_.insert(id);
  std::string sub = joinPath(dir_, id);
  if (auto items = readDirPath(sub)) {
    for (const auto& item : *items) {
      // What goes is a listing or staging file that this pass did not note. Names of another form
      // are left where they are.
      if (noted.count(item.name) || !listingFileName(item.name)) continue;
      if (::unlink(joinPath(sub, item.name).c_str()) == 0) {
        // Forgotten along with the file. Otherwise, if the directory came back with the same
        // content, writeJSON would find the old digest and not write the file.
        written_.erase(id + "/" + item.name);
        changed = true;
      }
    }
  }
  return changed;
}

bool ListingWriter::ownsDir(const std::string& name) const {
  if (!validFolderId(name)) return false;
  if (ours_.count(name)) return true;
  // Left by an earlier run: only if nothing in it is anything but listings.
  auto items = readDirPath(joinPath(dir_, name));
  // A directory that can't be read counts as not ours and stays. An empty one with a valid folder
  // ID for a name passes the loop and counts as ours.
  if (!items) return false;
  for (const auto& item : *items)
    if (!listingFileName(item.name) || item.type != DT_REG) return false;
  return true;
}

bool ListingWriter::removeDir(const std::string& name) {
  std::string sub = joinPath(dir_, name);
  // Files are unlinked through this descriptor, so they go from the directory that was opened even
  // if its path is replaced meanwhile.
  UniqueFd d(::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return false;
  bool removed = false;
  if (auto items = readDirAt(d.get())) {
    for (const auto& item : *items)
      if (listingFileName(item.name) && ::unlinkat(d.get(), item.name.c_str(), 0) == 0) removed = true;
  }
  // rmdir fails on a directory that still holds something, so a foreign file keeps it in place.
  // With the name gone from ours_, later passes judge that directory by its content.
  if (::rmdir(sub.c_str()) == 0) removed = true;
  // All memory of the folder goes, so if it is synced again under this ID its listings are written
  // anew.
  seen_.erase(name);
  ours_.erase(name);
  std::string prefix = name + "/";
  // The keys are sorted, so those of one folder lie side by side from lower_bound on. The slash in
  // the prefix keeps "ab" from matching "abc/...".
  for (auto it = written_.lower_bound(prefix); it != written_.end() && it->first.starts_with(prefix);)
    it = written_.erase(it);
  return removed;
}

}  // namespace tdx
