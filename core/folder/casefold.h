// Letter case of file names: whether a folder's file system treats names
// that differ only in case as one name, and finding the name as it is on
// disk when it differs from the wanted one in case only. Stateless; any
// thread may call these.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/kit/error.h"
#include "core/kit/fsx.h"

namespace tdx {

// Every character mapped to lower case (Unicode simple case mapping); bytes
// that are not valid UTF-8 become U+FFFD.
std::string lowerText(std::string_view s);
// Whether a and b are equal under Unicode simple case folding.
bool foldEqual(std::string_view a, std::string_view b);

// The case probe: true when the file system of the folder at path ignores
// case. Decided by the folder's own entries, else by a probe file made in
// the folder and looked up under its case twin, else by the folder's name in
// its parent; false (as Linux file systems are) when nothing decides it.
bool caseInsensitive(const std::string& path);

// The name in directory dir that equals name, else the first that equals it
// ignoring case, else empty. A missing directory, or a component of dir that
// is not a directory, gives empty and no error.
Result<std::string> realName(const std::string& dir, const std::string& name);
// The same in an open directory (the descriptor stays open and unmoved).
Result<std::string> realNameAt(int dirFd, const std::string& name);

// The case check of a relative path below root: the relative path on disk up
// to and including the first component whose name differs from the wanted one
// in case only ("photos" for the wanted "Photos/2024/a.jpg"), or empty when
// there is no such component. Never follows a symbolic link below root.
Result<std::string> caseClash(const std::string& root, std::string_view rel);

// caseClash for one folder that applies many files: the names of the
// directories it read are kept, and kept true by an inotify watch on each,
// so that a thousand files arriving in one directory do not read and fold
// it a thousand times. Changes made by anyone (this process included) reach
// the kept names before the next check reads them: the kernel queues an
// event before the change returns, and every check drains the queue first.
// Without inotify (or after its queue overflowed) it reads afresh.
//
// Not thread-safe: the folder calls it under its own lock.
class CaseNames {
 public:
  CaseNames();
  ~CaseNames();
  CaseNames(const CaseNames&) = delete;
  CaseNames& operator=(const CaseNames&) = delete;

  Result<std::string> clash(const std::string& root, std::string_view rel);
  // Drops every kept directory.
  void clear();

 private:
  struct Dir {
    int wd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::vector<std::string>> folded;  // folded name -> names, in directory order
    std::list<std::string>::iterator lru;
  };

  Result<std::string> realName(int dirFd, const std::string& dirRel, const std::string& name);
  Result<Dir*> load(int dirFd, const std::string& dirRel);
  void drain();
  void drop(const std::string& dirRel);
  static void addName(Dir& d, const std::string& name);
  static void removeName(Dir& d, const std::string& name);

  UniqueFd ino_;
  std::unordered_map<std::string, Dir> dirs_;         // by relative path ("" for the root)
  std::unordered_map<int, std::string> byWatch_;      // watch descriptor -> relative path
  std::list<std::string> lru_;                        // most recently used first
  Dir unkept_;                                        // a listing that no watch keeps true
};

}  // namespace tdx
