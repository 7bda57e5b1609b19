// A folder on disk with its data directory, a fake clock and helpers to
// write files with chosen times, shared by the folder suites.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/folder/arrival.h"
#include "core/folder/folder.h"
#include "core/kit/clock.h"
#include "core/kit/fsx.h"
#include "tests/support/folder_access.h"
#include "tests/support/testutil.h"

namespace tdx::test {

inline constexpr const char* kMe = "meeeeeeeeeeeeeee";
inline constexpr const char* kPeer = "peerpeerpeerpeer";
inline constexpr int64_t kSec = 1'000'000'000;

// Sets a path's modification (and access) time, in nanoseconds since the epoch.
inline void setMtime(const std::string& path, int64_t ns) {
  struct timespec t[2] = {{ns / kSec, ns % kSec}, {ns / kSec, ns % kSec}};
  utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

inline int64_t mtimeOf(const std::string& path) {
  struct stat st{};
  lstat(path.c_str(), &st);
  return st.st_mtim.tv_sec * kSec + st.st_mtim.tv_nsec;
}

// A file under root, its directories made, dated ageSec seconds before the
// real clock's now (old enough that no scan waits for it to settle).
inline void putAged(const std::string& root, const std::string& rel, const std::string& text, double ageSec = 30) {
  std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
  writeText(root + "/" + rel, text);
  setMtime(root + "/" + rel, unixNanos(Clock::real().now()) - int64_t(ageSec * kSec));
}

struct FolderFixture {
  TempDir tmp;
  FakeClock clock;
  std::string data = tmp.sub("data");
  std::string root = tmp.sub("folder");
  Folder folder{"f1", "Photos", root, "", false};

  FolderFixture() { std::filesystem::create_directories(root); }

  int64_t now() const { return unixNanos(clock.now()); }
  std::unique_ptr<FolderState> make(FolderSettings s = {}, std::function<void()> changed = nullptr,
                                    const char* me = kMe) {
    s.clock = &clock;
    return std::make_unique<FolderState>(data, me, std::move(changed), folder, s);
  }
  // A file in the folder dated ageSec seconds before the fake clock's now.
  void put(const std::string& rel, const std::string& text, double ageSec = 10) {
    writeText(root + "/" + rel, text);
    setMtime(root + "/" + rel, now() - int64_t(ageSec * kSec));
  }
  std::string indexFile() const { return data + "/index/f1.json"; }
  std::string rootFile() const { return data + "/index/f1.root"; }
};

// A peer's version of a file.
inline Entry peerFile(int64_t size, int64_t mtime) { return Entry{size, mtime, Origin(kPeer)}; }

// The bytes of text as a peer's stream would deliver them; first, when
// given, runs once before the first read.
inline ByteSource textSource(std::string text, std::function<void()> first = nullptr) {
  auto left = std::make_shared<std::string>(std::move(text));
  auto once = std::make_shared<std::function<void()>>(std::move(first));
  return [left, once](void* buf, size_t n) -> Result<size_t> {
    if (*once) std::exchange(*once, nullptr)();
    n = std::min(n, left->size());
    std::memcpy(buf, left->data(), n);
    left->erase(0, n);
    return n;
  };
}

}  // namespace tdx::test
