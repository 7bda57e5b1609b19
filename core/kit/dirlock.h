// DirLock: one process's hold on a data directory, taken through an advisory
// lock on a file inside it. The lock goes with the descriptor, so it ends
// when the holder releases it or the process ends in any way; a leftover
// file from a killed process never blocks the next open.
//
// Owner: whoever opened the directory; not thread-safe on its own.
#pragma once
#include <string>

#include "core/kit/error.h"
#include "core/kit/fsx.h"

namespace tdx {

class DirLock {
 public:
  DirLock() = default;
  DirLock(DirLock&&) = default;
  DirLock& operator=(DirLock&&) = default;

  // Takes the lock on dir/name without waiting; held by another open file
  // (another process, or another hold in this one) fails with busyText.
  static Result<DirLock> take(const std::string& dir, const std::string& name, const std::string& busyText);

  bool held() const { return bool(fd_); }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

}  // namespace tdx
