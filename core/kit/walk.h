// Reading directories and walking trees beneath a directory descriptor, the
// one way the core does it: no symbolic link is followed, "." and ".." never
// show up, and what cannot be read is passed over rather than failing a walk.
#pragma once
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/kit/error.h"

namespace tdx {

struct DirItem {
  std::string name;
  unsigned char type = 0;  // d_type; DT_UNKNOWN where the file system does not say
};

// The names in the directory open at dirFd, in the order the system gives
// them. dirFd stays open and its position is untouched.
Result<std::vector<DirItem>> readDirAt(int dirFd);

// One item met by walkTree. dirFd is its directory (valid during the call),
// rel its path from the walk's start ("/"-separated), st its own lstat.
struct WalkItem {
  int dirFd;
  const std::string& rel;
  const std::string& name;
  const struct stat& st;
};

enum class WalkStep {
  Go,    // go on; for a directory, go into it after this call
  Skip,  // go on, but not into this directory
  Stop,  // end the whole walk
};

// Depth first beneath dirFd (which stays open); each directory is handed to
// fn before its contents. With sorted, items come in byte order of their
// names. rel is the prefix of the items' paths ("" for none). Returns false
// when fn stopped the walk.
bool walkTree(int dirFd, const std::string& rel, const std::function<WalkStep(const WalkItem&)>& fn,
              bool sorted = false);

}  // namespace tdx
