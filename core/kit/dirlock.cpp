/*
 * Opens or creates the lock file, refusing a symbolic link in its place, and takes a non-blocking
 * exclusive flock that lives with the returned descriptor.
 */
#include "core/kit/dirlock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tdx {

Result<DirLock> DirLock::take(const std::string& dir, const std::string& name, const std::string& busyText) {
  std::string path = joinPath(dir, name);
  DirLock l;
  l.fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!l.fd_) return fail(Error::sys("open " + path, errno));
  while (::flock(l.fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    // A signal is no answer about the lock, so ask again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail(busyText);
    return fail(Error::sys("lock " + path, errno));
  }
  return l;
}

}  // namespace tdx
