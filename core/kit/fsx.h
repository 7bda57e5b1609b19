// File-system helpers shared by every Part: the state-file rule, whole-file
// reads, and joins of relative paths beneath a root that never follow a
// symbolic link (a link swapped into a synced folder must not lead outside it).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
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

struct ReadLimits {
  size_t bytes = SIZE_MAX;  // what is read, at most
  // For a folder that may hold what nothing of ours wrote: the name is
  // opened following no link and waiting for no pipe's writer, and anything
  // but a regular file is an error of Kind::NotRegular.
  bool regularOnly = false;
};
struct FileText {
  std::string text;
  std::chrono::system_clock::time_point mtime;
};
// The file's text within the limits, with when it last changed.
Result<FileText> readFile(const std::string& path, const ReadLimits& limits);
// The state-file rule: parents made (0755), content written in full to
// path + ".tmp" (mode), flushed to disk, then renamed over path.
Status writeStateFile(const std::string& path, std::string_view data, unsigned mode = 0600);
// Writes all of data, going on after short writes and interruptions; what
// names the write in the error.
Status writeAll(int fd, std::string_view data, std::string_view what = "write");
// Copies every byte from in (read to its end) to out.
Status copyFd(int in, int out);
// Copies the open file in into a new file name beneath dirFd, never through
// a link and never over a file already there (code EEXIST); durably, as
// writeNewDurably. shown names the file in errors.
Status copyIntoNew(int in, int dirFd, const std::string& name, unsigned mode, const std::string& shown);
// Renames without replacing an existing target (Kind::Exists when one is there).
Status renameNoReplace(const std::string& from, const std::string& to);
// The same beneath directory descriptors, as a system call would answer (0,
// or -1 with errno; EEXIST when the name is taken). File systems without the
// no-replace rename get the same from a hard link; one without either gets a
// check just before a plain rename.
int renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to);

// Durable writes: a file's bytes reach stable storage before it takes its
// real name, and the directory holding the name is flushed after.
//
// Flushes the open file's bytes and size; what names it in the error.
Status flushFile(int fd, std::string_view what);
// Flushes a directory's names (made, renamed or removed in it).
Status flushDir(int dirFd, std::string_view what);
Status flushDir(const std::string& path);
// Flushes everything written to the file system that holds fd: one call for
// many files, where a flush per file would cost a disk round trip each.
Status flushFileSystem(int fd, std::string_view what);
// A name for a temporary file: ".tandrelle-tmp-" and 12 random hexadecimal
// characters, which the scan never indexes and a folder's start removes.
std::string newTempName();
constexpr std::string_view kTempPrefix = ".tandrelle-tmp-";
// Makes name beneath dirFd hold what fill writes: fill writes into a
// temporary file beside it, which is flushed, renamed into place without
// replacing (an error of code EEXIST when the name is taken) and the
// directory flushed. A failure leaves neither file behind.
Status writeNewDurably(int dirFd, const std::string& name, unsigned mode, const std::string& shown,
                       const std::function<Status(int fd)>& fill);

// True for a relative path of a synced folder: "/"-separated, valid UTF-8,
// not empty, not absolute, no "\" or ":", no empty, "." or ".." component.
bool safeRel(std::string_view rel);

// Opens the directory that holds rel's last component, walking from root
// without following a symbolic link in any component below root. With
// create, missing directories on the way are made (0755). The last
// component's name is stored in *leaf. A link in the way fails with code
// ELOOP, a file in the way with ENOTDIR. *made (when given) is set when a
// directory was made.
Result<UniqueFd> openParentBeneath(const std::string& root, std::string_view rel, std::string* leaf,
                                   bool create = false, bool* made = nullptr);

}  // namespace tdx
