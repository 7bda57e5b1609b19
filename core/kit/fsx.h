// File-system helpers shared by every Part: the state-file rule, whole-file
// reads, and joins of relative paths beneath a root that never follow a
// symbolic link (a link swapped into a synced folder must not lead outside it).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/error.h"

namespace tdx {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

std::string joinPath(std::string_view a, std::string_view b);
// A path cut into its components the lexical way: empty and "." components
// go, ".." removes the one before it (at the root it stays at the root).
struct PathParts {
  bool absolute = false;
  std::vector<std::string> parts;
};
PathParts splitCleanPath(std::string_view p);
// The shortest lexical equivalent of p: repeated "/" merged, "." dropped,
// ".." resolved against the component before it, no trailing "/"; "." for
// an empty result of a relative path, "/" for the root.
std::string cleanPath(std::string_view p);
std::string parentDir(std::string_view path);
std::string baseName(std::string_view path);

// Creates the directory and its missing parents.
Status mkdirAll(const std::string& path, unsigned mode = 0755);
// The whole file; a missing file is an error of Kind::NotFound.
Result<std::string> readFile(const std::string& path);
// The state-file rule: parents made (0755), content written in full to
// path + ".tmp" (mode), flushed to disk, then renamed over path.
Status writeStateFile(const std::string& path, std::string_view data, unsigned mode = 0600);
// Writes all of data, going on after short writes and interruptions; what
// names the write in the error.
Status writeAll(int fd, std::string_view data, std::string_view what = "write");
// Copies every byte from in (read to its end) to out.
Status copyFd(int in, int out);
// Copies the open file in into a new file name beneath dirFd, created
// exclusively and never through a link (Kind::Exists when the name is
// taken); a partial copy is removed again. shown names the file in errors.
Status copyIntoNew(int in, int dirFd, const std::string& name, unsigned mode, const std::string& shown);
// Renames without replacing an existing target (Kind::Exists when one is there).
Status renameNoReplace(const std::string& from, const std::string& to);

// True for a relative path of a synced folder: "/"-separated, valid UTF-8,
// not empty, not absolute, no "\" or ":", no empty, "." or ".." component.
bool safeRel(std::string_view rel);

// Opens the directory that holds rel's last component, walking from root
// without following a symbolic link in any component below root. With
// create, missing directories on the way are made (0755). The last
// component's name is stored in *leaf. A link in the way fails with code
// ELOOP, a file in the way with ENOTDIR.
Result<UniqueFd> openParentBeneath(const std::string& root, std::string_view rel, std::string* leaf,
                                   bool create = false);

}  // namespace tdx
